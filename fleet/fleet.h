// The fleet guard: checks every configured instance, in every region, in one run; stops,
// starts, warns and halts as the configuration says; remembers what it did in the state
// file; reports one line per instance.
//
//   Env env{.out = std::cout, .err = std::cerr, .halt = [] { return RunProgram(...); }};
//   return fleet::Run(file, {.dryRun = false, .json = false}, env);
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/result.h"
#include "config/config.h"
#include "fleet/quota.h"
#include "swas/usage.h"

namespace tg::fleet {

struct Options {
  bool dryRun = false;  // decide and show; change nothing anywhere
  bool json = false;    // the run's result as one JSON document on standard output
  // How the traffic answer's numbers are read: strictly for a fleet; a file that halts its
  // one instance reads them as the five-argument form does, with --json or without.
  swas::Leniency reading = swas::Leniency::Strict;
};

using CallFn = client::CallFn;

struct Env {
  std::ostream& out;
  std::ostream& err;
  // Runs the halt program; an error carries the failure's text. Called at most once.
  std::function<Status()> halt;
  // Seams; each has a real default when unset.
  std::function<std::time_t()> now;
  CallFn call;                                  // the client's CallApi
  std::function<void(int64_t seconds)> sleep;   // back-off between attempts
  std::function<Status(const std::string& url, const std::string& body)> post;  // webhook
  std::function<Status(const std::string& path, const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit)> runCommand;  // notify_command
  std::string stateDirectory;  // empty: $STATE_DIRECTORY, else /var/lib/traffic-guard
  // The call budget's clock; the wall clock, a real sleep and the run's deadline when unset.
  std::optional<QuotaClock> quotaClock;
};

// Runs of the same error in a row after which it is worth a notification.
inline constexpr int64_t kPersistentErrorRuns = 3;

// One whole run. Exit status: 0 when every instance was decided and every action taken,
// 2 when anything failed (an answer, a region, a stop or start, a notification, the state).
int Run(const config::File& file, const Options& options, Env& env);

}  // namespace tg::fleet
