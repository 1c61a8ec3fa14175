// What the fleet guard remembers between runs: the instances it stopped (and the token it
// stopped them with), the notices already sent for the current package, and how many runs
// in a row could not decide an instance. Kept small, in one JSON file written atomically, in
// a directory that only root or the user running the tool may change.
//
//   LoadedState loaded = LoadState(StateDirectory(getenv("STATE_DIRECTORY")), now);
//   InstanceState& s = loaded.state.instances[StateKey("cn-hongkong", "i-1")];
//   StopAccepted(s, now);                  // every change goes through fleet/instance.h
//   PruneState(loaded.state, now);         // before saving
//   Status saved = SaveState(dir, loaded.state);
#pragma once

#include <ctime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fleet/estimate.h"
#include "fleet/forecast.h"
#include "fleet/lockdown.h"

namespace tg::fleet {

struct InstanceState {
  // The stop's batch token, written ahead of the call and kept until the instance is
  // started again or its package renews, so a stop that failed or timed out is retried with
  // the same token and the service carries it out once.
  std::optional<std::string> stopToken;
  bool stopped = false;  // the stop call succeeded
  int64_t stopAt = 0;    // when, epoch seconds: a stop not seen to take effect is made again
  bool confirmed = false;  // the instance was seen Stopping or Stopped after our stop
  std::optional<std::string> startToken;  // a start's batch token, written ahead of the call
  int64_t startAt = 0;  // when the start was accepted: one not seen to take is made again
  std::optional<std::string> warned;  // package the warning was sent for
  std::optional<std::string> told;    // package the below-threshold notice was sent for
  std::optional<std::string> alreadyStopped;  // package for which "stopped by someone else" was told
  // Notices decided and not delivered yet: owed, so the next run sends them again.
  bool stopOwed = false, startOwed = false, warnOwed = false, toldOwed = false,
       alreadyStoppedOwed = false;
  int64_t errors = 0;                 // runs in a row without a decision
  // When a run last checked the instance, in seconds since the epoch; 0 until then. An
  // entry that no run checks any more belongs to an instance gone from the configuration.
  std::time_t lastSeen = 0;
  // The last reading, for the order regions are read in and the age shown.
  int64_t readAt = 0;
  std::optional<int64_t> lastRemaining, lastTotal;
  // A snooze: the instance is read and reported but neither stopped, started nor halted.
  // It lasts until this time (epoch seconds; 0: no such snooze), or while the package is
  // this one (empty: the package of the next reading, which it then takes).
  int64_t snoozedUntil = 0;
  std::optional<std::string> snoozedPackage;
  // The last thing the tool did to or about it ("stop", "start", "warn", "notify", "halt")
  // and when, epoch seconds: for the status view.
  std::optional<std::string> lastAction;
  int64_t lastActionAt = 0;
  // What was left when we stopped the instance early, on its forecast: more left than that
  // is a renewed package, and only then is it started; until then it stays stopped.
  std::optional<int64_t> earlyStopLeft;
  // The firewall rules a lockdown closed, each saved before its call, until renewal opens
  // them again and the notice of it is delivered.
  std::optional<Lockdown> lockdown;
  // The current package's readings, for the burn rate. Read leniently: a history that is
  // malformed costs the forecast and is started again, never the entry or a decision.
  History history;
  // This server's byte counter, for the halt instance's estimate; read leniently as well.
  Counter counter;

  // Nothing worth keeping: when it was last seen alone is not; its last reading is, for
  // the order of the next run.
  bool Empty() const {
    return !stopToken && !startToken && !warned && !told && !alreadyStopped && !stopOwed &&
           !startOwed && !warnOwed && !toldOwed && !alreadyStoppedOwed && errors == 0 && readAt == 0 &&
           snoozedUntil == 0 && !snoozedPackage && !lastAction && history.samples.empty() &&
           counter.samples.empty() && !lockdown;
  }
};

// A region's instances as last listed: "all" is listed again only when this is old.
struct RegionCache {
  std::vector<std::string> ids;
  std::optional<int64_t> listedAt;  // epoch seconds; unset: never listed
  std::string configStamp;   // the configuration file as it was then: a change lists again
  bool deferred = false;     // the last run left some of it to the next
  // A new listing the budget cut short: the ids of its pages so far, and the page it goes on
  // from (0: none under way).
  std::vector<std::string> listing;
  int64_t listingPage = 0;
};

struct State {
  std::map<std::string, InstanceState> instances;  // by StateKey
  std::map<std::string, RegionCache> regions;      // by RegionKey
  // Per account (access key id), per action: the calls of the last minute, epoch ms.
  std::map<std::string, std::map<std::string, std::vector<int64_t>>> calls;
  std::map<std::string, int64_t> throttledRuns;    // per action: runs in a row throttled
  // What every run so far did and failed to do, by kind: counters that only grow.
  std::map<std::string, int64_t> actions, failures;
};

// An instance's entry: "region/id". Instance ids are unique across accounts, so an entry
// survives a move of its instance into an [[account]] table.
std::string StateKey(std::string_view region, std::string_view instance);

// A region's listing, and its own entry (StateKey(RegionKey(..), kRegionItself)), as one
// account sees it: "region" for the file's own keys, "region@account" for a named account.
// Two accounts list different instances in one region, so each keeps its own.
std::string RegionKey(std::string_view region, std::string_view account);

// The lock file a run that may act holds, in the state directory.
inline constexpr char kLockFileName[] = "state.lock";

// Whether a run holds the state's lock now. Only looked at, never waited for.
bool RunInProgress(const std::string& directory);

// $STATE_DIRECTORY as systemd sets it (the first of its colon-separated paths), else the
// unit's default.
std::string StateDirectory(const char* fromEnvironment);

// Strict: an unknown shape is an error, so a file from elsewhere is never half-trusted. A file
// without a version is version 1; a higher version than this one knows is refused with
// "written by a newer version". An entry without lastSeen reads as 0.
Result<State> ParseState(std::string_view text);
std::string SerializeState(const State& state);

// Entries not seen for 30 days go; past 100,000 entries, the least recently seen go too.
// An entry never marked seen (lastSeen 0, as from an older file) counts as seen now.
inline constexpr std::time_t kForgetAfterSeconds = 30 * 86400;
inline constexpr size_t kMaxStateEntries = 100000;
void PruneState(State& state, std::time_t now);

struct LoadedState {
  State state;
  std::optional<std::string> warning;  // the file was set aside, or could not be used
  bool readable = true;  // false: the file or its directory cannot be used; do not overwrite it
};

// A missing file is a fresh start. A corrupt one is renamed to state.json.corrupt-<time>
// (unless setAside is false, as in a dry run) and the run starts fresh. Not readable, and
// left as they are: a directory that others may change (see SaveState), a state.json that
// is not a regular file (a FIFO is never waited on), one written by a newer version.
// Entries without lastSeen are given now.
LoadedState LoadState(const std::string& directory, std::time_t now, bool setAside = true);

// Temporary file in the same directory, fsync, rename over state.json, fsync the directory;
// mode 600. Creates the directory (mode 700) when it is missing, and refuses one not owned
// by root or the effective user, or writable by group or others.
Status SaveState(const std::string& directory, const State& state);

// Held for a whole run that may act, so two runs (the timer's and one by hand) never stop
// the same instance with two tokens or overwrite each other's state. Released on destruction.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  StateLock(const StateLock&) = delete;
  ~StateLock();

 private:
  int fd_ = -1;
};

struct LockOutcome {
  std::optional<StateLock> lock;   // held
  bool busy = false;               // another run holds it
  std::optional<std::string> problem;  // why it could not be taken
};

// state.lock in the directory (created, mode 600, along with the directory if need be);
// never waits. The directory is checked as SaveState checks it. Once the lock is held,
// temporary files that an interrupted save left behind (older than 5 minutes) are removed.
LockOutcome LockState(const std::string& directory);

}  // namespace tg::fleet
