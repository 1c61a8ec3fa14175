// What one region's part of a fleet run works on and hands back: its instances and state
// entries in, its results, notices, intended stops and starts and its state out. Each
// region's thread keeps to its own; the run merges them afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "config/config.h"
#include "fleet/decide.h"
#include "fleet/instance.h"
#include "fleet/notify.h"
#include "fleet/quota.h"
#include "fleet/report.h"
#include "fleet/run_env.h"
#include "fleet/state.h"
#include "swas/api.h"

namespace tg::fleet {

struct PendingEvent {
  Event event;
  std::string key;  // state entry whose notice is owed until the delivery
  Notice notice = Notice::None;
};

// The notice each owed kind is sent as.
inline constexpr std::pair<Notice, EventKind> kNoticeEvents[] = {
    {Notice::Warn, EventKind::Warn},   {Notice::Below, EventKind::Below},
    {Notice::Stop, EventKind::Stop},   {Notice::Start, EventKind::Start},
    {Notice::AlreadyStopped, EventKind::Stop}, {Notice::Lockdown, EventKind::Lockdown}};

// An owed notice's kind and text as it goes again: some keep their text in the state.
inline std::pair<EventKind, std::string> OwedAs(const InstanceState& s, Notice notice, EventKind kind) {
  if (notice == Notice::AlreadyStopped) return {kind, kAlreadyStoppedNotice};
  if (notice == Notice::Lockdown && s.lockdown && s.lockdown->owed) {
    return {s.lockdown->opening ? EventKind::Unlock : EventKind::Lockdown, *s.lockdown->owed};
  }
  return {kind, ""};
}

// A stop or a start decided, to be carried out once its token is saved.
struct Intent {
  Step step = Step::Stop;  // Stop or Start
  std::string id, key;
  std::string package;  // the package it was decided for
  size_t result = 0;    // its row in RegionWork::results
  bool fresh = false;   // its token is this run's: a stop found done is someone else's
  std::string note;     // for its notice: why it is made again
};

// One region of one account: two accounts with servers in one region are two works.
struct RegionWork {
  std::string name;
  size_t account = 0;     // in config::File::accounts
  std::string stateName;  // the region's own state entries: the name, "@account" for a named one
  const config::RegionEntry* all = nullptr;
  std::vector<const config::InstanceEntry*> listed;

  std::map<std::string, InstanceState> state;  // this region's entries, in and out
  // Copies of entries that may be another account's (a region two accounts share): one goes
  // back to the state only from the work that checked its instance.
  std::set<std::string> borrowed;
  std::optional<RegionCache> cache;            // the last listing, in and out
  std::vector<InstanceResult> results;
  std::vector<PendingEvent> events;
  std::vector<Intent> intents;
  std::vector<RuleCalls> rules;  // lockdowns' firewall calls, made once their tokens are saved
  std::optional<std::string> failure;
  std::optional<std::string> note;  // worth saying, not a failure (a TotalCount that differed)
  std::vector<std::string> warnings;  // said before anything acts: a threshold that is surely a typo
  bool deferred = false;            // calls were left to the next run by the budget
  bool throttled = false;           // the service refused a call for its rate
  // This run's listing, from the lister's thread (see ListRegion); the statuses of one taken
  // in before the reading; whether it is taken in after the reading instead.
  std::optional<Result<swas::Discovery>> newListing;
  std::map<std::string, swas::InstanceStatus> newListingStatus;
  bool listingBeside = false;
  std::optional<Event> halt;
};

// The first failure that concerns the whole account (a wrong key, a missing permission):
// once it is known, no region makes another call, to save the account's quota.
class AccountRefusal {
 public:
  void Set(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!text_) text_ = text;
  }
  std::optional<std::string> Get() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// What every region of a run shares.
struct RegionContext {
  const config::File& file;
  const Options& options;
  Env& env;
  CallQuota* quota = nullptr;
  AccountRefusal* account = nullptr;
  int64_t now = 0;              // epoch seconds, the run's start
  std::string configStamp;      // the configuration file as it is now
};

// A stop not seen to take effect after this long is made again, with a new token.
inline constexpr int64_t kConfirmStopSeconds = 600;

}  // namespace tg::fleet
