// What a fleet run is given: its options, and the outside world as seams (streams, clock,
// calls, sleeps, notices, the halt), each with a real default when unset. Every stage of
// the run reads it; only fleet.cpp runs one.
//
//   Env env{.out = std::cout, .err = std::cerr, .halt = [] { return RunProgram(...); }};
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
#include "client/plain_post.h"
#include "common/result.h"
#include "fleet/estimate.h"
#include "fleet/quota.h"
#include "swas/usage.h"

namespace tg::fleet {

struct Options {
  bool dryRun = false;  // decide and show; change nothing anywhere
  bool json = false;    // the run's result as one JSON document on standard output
  // How the traffic answer's numbers are read: strictly for a fleet; a file that halts its
  // one instance reads them as the five-argument form does, with --json or without.
  swas::Leniency reading = swas::Leniency::Strict;
  // This server's byte counter, for the instance whose action halts it; unset, the counter
  // is never read (a fleet run from elsewhere, and tests that do not drive one).
  std::optional<OwnCounter> own;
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
  // The webhook's POST: whatever the robot answered, or why nothing arrived.
  std::function<Result<client::HttpAnswer>(const std::string& url, const std::string& body)> post;
  std::function<Status(const std::string& path, const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit)> runCommand;  // notify_command
  // Sends one e-mail with the run's notices. The only seam with no default: e-mail is a
  // channel exactly when it is set (by whoever reads the file's e-mail settings).
  std::function<Status(const std::string& subject, const std::string& text)> sendMail;
  std::string stateDirectory;  // empty: $STATE_DIRECTORY, else /var/lib/traffic-guard
  // The call budget's clock; the wall clock, a real sleep and the run's deadline when unset.
  std::optional<QuotaClock> quotaClock;
  // Standard error is the journal: lines carry a priority and no time.
  bool journal = false;
};

// Runs of the same error in a row after which it is worth a notification.
inline constexpr int64_t kPersistentErrorRuns = 3;

}  // namespace tg::fleet
