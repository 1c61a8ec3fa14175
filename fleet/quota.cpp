#include "fleet/quota.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include "client/deadline.h"

namespace tg::fleet {

Error Deferred() { return Error(kDeferredText, FailureKind::kDeferred); }

bool IsDeferred(const Error& error) { return error.Kind() == FailureKind::kDeferred; }

QuotaClock SystemQuotaClock() {
  return QuotaClock{
      .nowMs =
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
      .sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); },
      .timeLeft = []() -> std::optional<std::chrono::milliseconds> {
        auto left = client::TimeLeft();
        if (!left) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      },
  };
}

CallQuota::CallQuota(int64_t perMinute, CallLedger ledger, QuotaClock clock)
    : perMinute_(std::max<int64_t>(perMinute, 1)), clock_(std::move(clock)), ledger_(std::move(ledger)) {
  for (auto& [action, times] : ledger_) std::sort(times.begin(), times.end());
}

namespace {

// A time after now was written while the clock was ahead; once it stepped back, such a call
// would hold its slot until the clock caught up, a day perhaps, and every run meanwhile would
// defer its calls. It is dropped: the window it belonged to is long over.
bool inWindow(int64_t t, int64_t now) { return t > now - kQuotaWindow.count() && t <= now; }

void keepInWindow(std::vector<int64_t>& times, int64_t now) {
  std::erase_if(times, [now](int64_t t) { return !inWindow(t, now); });
}

}  // namespace

std::vector<int64_t>& CallQuota::recent(const std::string& action, int64_t now) {
  std::vector<int64_t>& times = ledger_[action];
  keepInWindow(times, now);
  return times;
}

bool CallQuota::Acquire(const std::string& action) {
  // A call needs time of its own after the wait; one that would start at the deadline
  // could only time out.
  constexpr std::chrono::milliseconds kCallRoom{5000};
  for (;;) {
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const int64_t now = clock_.nowMs();
      std::vector<int64_t>& times = recent(action, now);
      if (static_cast<int64_t>(times.size()) < perMinute_) {
        times.push_back(now);
        unanswered_[action].insert(now);
        return true;
      }
      // The oldest call leaves the window first; others may be waiting for it too, so
      // the slot is claimed only after the wait, under the lock again.
      wait = std::chrono::milliseconds(times.front() + kQuotaWindow.count() - now + 1);
    }
    if (auto left = clock_.timeLeft(); left && *left < wait + kCallRoom) return false;
    clock_.sleep(wait);
  }
}

void CallQuota::Answered(const std::string& action) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  std::vector<int64_t>& times = recent(action, now);
  // Calls of one action are alike, so the oldest stamp still waiting stands for this one.
  if (auto waiting = unanswered_.find(action); waiting != unanswered_.end() && !waiting->second.empty()) {
    const int64_t sent = *waiting->second.begin();
    waiting->second.erase(waiting->second.begin());
    if (auto at = std::find(times.begin(), times.end(), sent); at != times.end()) times.erase(at);
  }
  times.insert(std::upper_bound(times.begin(), times.end(), now), now);
}

void CallQuota::Record(const std::string& action) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  std::vector<int64_t>& times = recent(action, now);
  times.insert(std::upper_bound(times.begin(), times.end(), now), now);
}

void CallQuota::Spend(const std::string& action) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  std::vector<int64_t>& times = recent(action, now);
  while (static_cast<int64_t>(times.size()) < perMinute_) times.push_back(now);
}

CallLedger CallQuota::Ledger() const {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  return MergeLedgers(ledger_, {}, now);
}

CallLedger MergeLedgers(const CallLedger& saved, const CallLedger& ours, int64_t nowMs) {
  auto inWindowSorted = [nowMs](const CallLedger& ledger, const std::string& action) {
    std::vector<int64_t> kept;
    if (auto found = ledger.find(action); found != ledger.end()) kept = found->second;
    keepInWindow(kept, nowMs);
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  std::set<std::string> actions;
  for (const CallLedger* ledger : {&saved, &ours}) {
    for (const auto& entry : *ledger) actions.insert(entry.first);
  }
  CallLedger out;
  for (const std::string& action : actions) {
    const std::vector<int64_t> a = inWindowSorted(saved, action);
    const std::vector<int64_t> b = inWindowSorted(ours, action);
    // A union that keeps each time as often as the ledger holding it more often: the calls
    // this run loaded are in both and count once, while a throttled window's many equal
    // stamps all stay.
    std::vector<int64_t> both;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    if (!both.empty()) out[action] = std::move(both);
  }
  return out;
}

swas::CallGate GateOf(CallQuota& quota) {
  return swas::CallGate{
      .admit = [&quota](const std::string& action) { return quota.Acquire(action) ? Status::Ok() : Status(Deferred()); },
      .answered = [&quota](const std::string& action) { quota.Answered(action); },
      .throttled = [&quota](const std::string& action) { quota.Spend(action); },
  };
}

}  // namespace tg::fleet
