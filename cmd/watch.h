// --watch: guards this server until stopped. Reads its byte counter every second and, at
// the service's own pace, runs the file's check in a child process as the timer would; halts
// within seconds of the estimate reaching the threshold plus what the halt lets through.
//
//   return Watch(file, haltEntry, env, [&] { return checkOnce(); });
#pragma once

#include <chrono>
#include <functional>

#include "cmd/guard.h"
#include "config/config.h"

namespace tg::cmd {

// How often the child run reads the service: the timer's pace. The counter bridges the time
// between, so reading more often would spend the account's shared quota for little.
inline constexpr std::chrono::seconds kWatchReadEvery{300};
// How often the counter's samples are written to the state between those runs.
inline constexpr std::chrono::seconds kWatchSaveEvery{60};

// `check` is one run of the file as the timer makes it, called in a child process; its
// halt, if it decides one, is the watch's too. SIGTERM or SIGINT end the watch within a
// second with status 0 (the child run in progress, if any, is ended as well). Exit status
// after a halt: 0, or kExitPartly when the halt program failed.
int Watch(const config::File& file, const config::InstanceEntry& halt, Env& env,
          const std::function<int(Env&)>& check);

}  // namespace tg::cmd
