#include "fleet/quota.h"

#include <algorithm>
#include <thread>

#include "client/deadline.h"

namespace tg::fleet {

Error Deferred() { return Error(kDeferredText); }

bool IsDeferred(const Error& error) { return error.Sdk() == nullptr && error.Text() == kDeferredText; }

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

std::vector<int64_t>& CallQuota::recent(const std::string& action, int64_t now) {
  std::vector<int64_t>& times = ledger_[action];
  const int64_t since = now - kQuotaWindow.count();
  times.erase(times.begin(), std::lower_bound(times.begin(), times.end(), since + 1));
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

void CallQuota::Spend(const std::string& action) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  std::vector<int64_t>& times = recent(action, now);
  while (static_cast<int64_t>(times.size()) < perMinute_) times.push_back(now);
}

CallLedger CallQuota::Ledger() const {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = clock_.nowMs();
  CallLedger out;
  for (const auto& [action, times] : ledger_) {
    std::vector<int64_t> kept;
    for (int64_t t : times) {
      if (t > now - kQuotaWindow.count()) kept.push_back(t);
    }
    if (!kept.empty()) out[action] = std::move(kept);
  }
  return out;
}

}  // namespace tg::fleet
