// How a fleet run shows what it decided: one log line per instance, the dry run's table
// and the --json document.
//
//   err << LogLine(now, LogMessage(result));
//   out << Table(run.instances);
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_line.h"
#include "common/value.h"
#include "config/config.h"
#include "fleet/estimate.h"
#include "fleet/forecast.h"

namespace tg::fleet {

// What became of one instance in a run.
enum class Decision {
  Ok,
  Warn,
  Notify,
  Stop,
  Stopped,  // stopped by us earlier, left so
  Start,
  Halt,
  AlreadyStopped,  // by someone else: not stopped again, and never started by us
  StopFailed,
  StartFailed,
  Deferred,  // left to the next run by the call budget; not a failure
  Snoozed,   // a stop, start, halt or lockdown held back by a snooze the user asked for
  Lockdown,  // inbound firewall rules closed (see lockdown.h)
  Locked,    // closed by us earlier, and left so
  Unlock,    // renewed: the rules the lockdown closed are opened
  LockdownFailed,
  UnlockFailed,
  Error,  // no decision: the answer or the rules did not allow one
};

// "ok", "warn", "notify", "stop", "stopped", "start", "halt", "already stopped", "stop failed",
// "start failed", "deferred", "snoozed", "lockdown", "locked", "unlock", "lockdown failed",
// "unlock failed" or "error"; in a dry run, what would have been done reads
// "would stop" and so on.
std::string DecisionText(Decision decision, bool dryRun);

// This server's estimate as the views show it, with the lag it was worked out with; the ages
// are counted from the view's time, as readingAge is.
struct EstimateShown {
  Estimate estimate;
  Lag lag;
  int64_t lagAt = 0;   // when the lag was worked out, epoch seconds
  int64_t age = 0;     // seconds since the counter's newest sample
  int64_t lagAge = 0;
};

// {"remaining": N, "sent": N, "since": T, "at": T, "age": S, "lag": S, "lagLearned": B,
// "lagAt": T, "lagAge": S}: the same in the run's document and the status'.
Value EstimateJson(const EstimateShown& shown);

struct InstanceResult {
  std::string region, instance;
  config::Action action = config::Action::Notify;
  std::optional<int64_t> remaining, total, threshold;
  std::optional<int64_t> overflow;  // overage already billed, as the service reports it
  std::string thresholdText;        // the threshold as written
  std::optional<int64_t> warnAt;    // bytes
  std::optional<int64_t> readingAge;  // seconds since the reading shown; 0: this run's
  std::string status;               // the instance's status, where this run learnt it
  std::optional<Forecast> forecast;  // from two readings or more of this package
  bool early = false;  // acted on for its forecast before the threshold; detail says why
  Decision decision = Decision::Ok;
  bool dryRun = false;  // the decision was only shown
  std::string detail;   // the reason for an error, or a note
  bool failed = false;  // not decided, or the action failed
  // A lockdown's record after this run: in force, rules closed and still to close; none
  // without one.
  bool locked = false;
  std::optional<int64_t> rulesClosed, rulesLeft;
  // For the instance that halts this server, when its counter gives an estimate.
  std::optional<EstimateShown> estimate;
};

struct RegionFailure {
  std::string region, error;
};

struct RunResult {
  bool dryRun = false;
  std::vector<InstanceResult> instances;  // regions in file order, instances in answer order
  std::vector<RegionFailure> regions;
  std::vector<std::string> deferred;      // regions with calls left to the next run
  std::vector<std::string> problems;      // notifications and state troubles, as logged
  bool Failed() const;
};

// A configuration run's exit status, which tells apart what an operator must do:
// kExitDone (0), everything was decided and done; kExitUndecided (2), nothing could be
// decided (a wrong file or command line ends the same way); kExitPartly (3), decisions were
// made and carried out, but something beside them failed: an instance or a region that
// could not be read, a stop or start, a notice now owed, the state file.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUndecided = 2;
inline constexpr int kExitPartly = 3;
int ExitStatus(const RunResult& run);

// The journal's priority for an instance's line: failures are errors, actions and notices
// warnings, readings (and whatever a dry run would do) information.
Priority PriorityOf(const InstanceResult& result);

// "YYYY/MM/DD hh:mm:ss message\n" in local time.
using tg::LogLine;

// "i-1 cn-hongkong: left 9.5 GiB of 1 TiB, threshold 10 GiB: stop", with
// ", overage already billed: 1.2 GiB" after the threshold when there is any, then the
// forecast when there is one: ", 11.3 GiB/h, threshold in 2 h 40 min, empty in 3 h 45 min".
std::string LogMessage(const InstanceResult& result);

// "overage already billed: 1.2 GiB" for an overage above 0, else empty.
std::string OverageText(const std::optional<int64_t>& overflow);

// Fixed-width columns INSTANCE REGION LEFT TOTAL THRESHOLD DECISION, one row per instance,
// and OVERAGE, then FORECAST, before DECISION when any instance has one.
std::string Table(const std::vector<InstanceResult>& instances);

// {"schema":1,"dryRun":..,"ok":..,"instances":[...],"failedRegions":[...],
// "deferredRegions":[...],"problems":[...]}; amounts in bytes; see the README for each field.
std::string JsonDocument(const RunResult& run);

// Error texts can run over several lines (an error response's record); a log line is one.
std::string OneLine(std::string_view text);

}  // namespace tg::fleet
