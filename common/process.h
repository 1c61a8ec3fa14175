// Runs one program as a child and waits for it: by absolute path, without a shell or a PATH
// search, with the standard descriptors, environment and time limit the caller chooses.
// Whoever starts a child, a failure reads the same: "fork/exec PATH: <reason>",
// "exit status N", "signal: <name>" (+ " (core dumped)"), "wait: <reason>", and
// "PATH: timed out after Ns, killed".
//
//   ProcessOptions o{.program = "/usr/local/bin/page-me",
//                    .standardOutput = StreamPlan::kOntoStandardError,
//                    .inheritOnly = {{"PATH"}}, .extraEnvironment = {"TG_EVENT=stop"},
//                    .ownProcessGroup = true, .limit = std::chrono::seconds(10)};
//   Status s = RunProcess(o);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tg {

// What one of the child's standard descriptors 0, 1 and 2 becomes.
enum class StreamPlan {
  kInherit,
  kNullDevice,
  // Ours, unless it is closed or a pipe or socket whose reader has gone: then the null
  // device, so the child neither dies of SIGPIPE nor blocks on it.
  kNullDeviceIfUnusable,
  // A copy of the child's standard error (after its own plan).
  kOntoStandardError,
};

struct ProcessOptions {
  std::string program;  // an absolute path; also the child's argv[0]
  std::vector<std::string> args;
  StreamPlan standardInput = StreamPlan::kNullDevice;
  StreamPlan standardOutput = StreamPlan::kInherit;
  StreamPlan standardError = StreamPlan::kInherit;
  // The child's environment is ours, or only the entries of ours named in `inheritOnly`
  // when that is set; then `extraEnvironment` (NAME=value each).
  std::optional<std::vector<std::string>> inheritOnly;
  std::vector<std::string> extraEnvironment;
  // The child leads a process group of its own, so the time limit reaches whatever it
  // started, and a signal meant for our group does not reach it.
  bool ownProcessGroup = false;
  // Unset: wait as long as it takes. Once passed, the child (with its process group, when
  // it has its own) is killed and reaped.
  std::optional<std::chrono::milliseconds> limit;
};

// Every child starts with the default SIGPIPE disposition and no descriptor of ours above 2.
// Ok only when it exited with status 0.
Status RunProcess(const ProcessOptions& options);

}  // namespace tg
