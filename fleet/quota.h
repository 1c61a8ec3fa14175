// The service's call quota as a budget the run keeps to: each action may be called a fixed
// number of times a minute per account (all of its users together), over a sliding window.
// Calls beyond it are refused with a throttling error and count for nothing, so a run takes a
// slot before every call and, when none frees before its deadline, leaves the rest to the
// next run. The ledger of recent calls is kept in the state file, so a run started right
// after another respects the first one's calls.
//
//   CallQuota quota(10, loaded.calls, clock);
//   if (!quota.Acquire("StopInstances")) return Deferred();
//   ... the call; then quota.Answered("StopInstances"), and on a throttling answer also
//   quota.Spend("StopInstances");
//   state.calls = quota.Ledger();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "swas/api.h"

namespace tg::fleet {

// Action name -> times of its recent calls, epoch milliseconds, oldest first.
using CallLedger = std::map<std::string, std::vector<int64_t>>;

// The window the service counts calls over, and a margin for clocks that differ a little.
inline constexpr std::chrono::milliseconds kQuotaWindow{60000 + 1000};

// The text of a call the budget did not allow: not a failure, the next run makes it.
inline constexpr char kDeferredText[] = "deferred: API quota";
Error Deferred();
bool IsDeferred(const Error& error);

struct QuotaClock {
  std::function<int64_t()> nowMs;  // epoch milliseconds
  std::function<void(std::chrono::milliseconds)> sleep;
  // Time left in the run; nothing when there is no deadline.
  std::function<std::optional<std::chrono::milliseconds>()> timeLeft;
};

// The real clock: the wall clock (the window spans runs), a real sleep, the run's deadline.
QuotaClock SystemQuotaClock();

// Shared by every region's thread of a run.
class CallQuota {
 public:
  CallQuota(int64_t perMinute, CallLedger ledger, QuotaClock clock);

  // Takes a slot for one call of `action`, waiting for one while the run's deadline allows.
  // False: none frees in time, and the call must not be made.
  bool Acquire(const std::string& action);

  // The answer to a call Acquire allowed has arrived, whatever it says. The call is counted
  // from now on: the service may have counted it at any time until its answer, and a slow
  // call stamped when sent would leave the window too early.
  void Answered(const std::string& action);

  // A call made without asking first, when protection could not wait for a slot (the halt's
  // reading), counted from its answer like any other; call it once the answer has arrived.
  void Record(const std::string& action);

  // A throttling answer: the service counts calls we cannot see (other users of the account,
  // other guards), so the whole window is taken as spent from now.
  void Spend(const std::string& action);

  // The calls still inside the window, for the state file.
  CallLedger Ledger() const;

 private:
  std::vector<int64_t>& recent(const std::string& action, int64_t now);

  const int64_t perMinute_;
  QuotaClock clock_;
  mutable std::mutex mutex_;
  CallLedger ledger_;
  // Stamps of allowed calls whose answers have not arrived yet, by action.
  std::map<std::string, std::multiset<int64_t>> unanswered_;
};

// What the service's calls pass through to keep to the quota: a slot before each, the
// answer counted, and a throttling answer spending the window.
swas::CallGate GateOf(CallQuota& quota);

// Both ledgers' calls still inside the window at nowMs; a call in both (those the run loaded
// from the saved ledger) counts once. For a run that could not save its calls when it made
// them (a dry run, which takes no lock, or a halt while another run holds it): once it holds
// the lock it adds its Ledger() to the saved one, without losing another run's calls.
CallLedger MergeLedgers(const CallLedger& saved, const CallLedger& ours, int64_t nowMs);

}  // namespace tg::fleet
