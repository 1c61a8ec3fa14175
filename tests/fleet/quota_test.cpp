#include "fleet/quota.h"

#include <gtest/gtest.h>

namespace tg::fleet {
namespace {

using std::chrono::milliseconds;

// A clock the test moves: sleeping advances it, and the run has `left` until its deadline.
struct FakeClock {
  int64_t now = 1'700'000'000'000;
  int64_t deadline = now + 120'000;
  std::vector<milliseconds> slept;

  QuotaClock clock() {
    return QuotaClock{.nowMs = [this] { return now; },
                      .sleep = [this](milliseconds ms) { slept.push_back(ms); now += ms.count(); },
                      .timeLeft = [this] { return std::optional<milliseconds>(deadline - now); }};
  }
};

TEST(CallQuota, TenAMinuteThenWaitsForTheOldestWhileTheDeadlineAllows) {
  FakeClock t;
  CallQuota quota(10, {}, t.clock());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(quota.Acquire("ListInstancesTrafficPackages"));
    t.now += 1000;
  }
  EXPECT_TRUE(t.slept.empty());
  EXPECT_TRUE(quota.Acquire("StopInstances")) << "each action has its own window";
  ASSERT_TRUE(quota.Acquire("ListInstancesTrafficPackages"));
  ASSERT_EQ(t.slept.size(), 1u);
  EXPECT_EQ(t.slept[0], kQuotaWindow - milliseconds(10000) + milliseconds(1));

  t.deadline = t.now + 3000;  // the next slot frees in about a second, but no call fits after it
  EXPECT_FALSE(quota.Acquire("ListInstancesTrafficPackages"));
  EXPECT_EQ(t.slept.size(), 1u);
}

TEST(CallQuota, TheLedgerCarriesTheWindowIntoTheNextRun) {
  FakeClock t;
  CallQuota first(10, {}, t.clock());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(first.Acquire("StopInstances"));
  t.now += 30'000;
  t.deadline = t.now + 10'000;
  CallQuota next(10, first.Ledger(), t.clock());
  EXPECT_FALSE(next.Acquire("StopInstances"));
  t.now += 31'001;
  CallQuota later(10, next.Ledger(), t.clock());
  EXPECT_TRUE(later.Acquire("StopInstances"));
  EXPECT_EQ(later.Ledger().at("StopInstances").size(), 1u) << "calls out of the window are dropped";
}

TEST(CallQuota, AThrottlingAnswerSpendsTheWholeWindow) {
  FakeClock t;
  CallQuota quota(10, {}, t.clock());
  ASSERT_TRUE(quota.Acquire("ListInstances"));
  quota.Spend("ListInstances");
  t.deadline = t.now + 30'000;
  EXPECT_FALSE(quota.Acquire("ListInstances"));
  EXPECT_TRUE(IsDeferred(Deferred()));
  EXPECT_FALSE(IsDeferred(Error("deferred")));
}


// Times written while the clock was a day ahead would hold every slot until it caught up.
TEST(CallQuota, CallsStampedInTheFutureAreDropped) {
  FakeClock t;
  const int64_t dayAhead = t.now + 86'400'000;
  CallQuota quota(2, {{"StopInstances", {dayAhead, dayAhead + 1}}}, t.clock());
  t.deadline = t.now + 10'000;
  EXPECT_TRUE(quota.Acquire("StopInstances"));
  EXPECT_TRUE(t.slept.empty());
  EXPECT_EQ(quota.Ledger(), (CallLedger{{"StopInstances", {t.now}}}));
}

TEST(CallQuota, ACallIsCountedFromItsAnswer) {
  FakeClock t;
  CallQuota quota(1, {}, t.clock());
  ASSERT_TRUE(quota.Acquire("StopInstances"));
  t.now += 20'000;  // a slow answer
  quota.Answered("StopInstances");
  const int64_t answered = t.now;
  EXPECT_EQ(quota.Ledger(), (CallLedger{{"StopInstances", {answered}}}));

  // Stamped when sent, the slot would be free again here.
  t.now += kQuotaWindow.count() - 20'000 + 1;
  t.deadline = t.now + 10'000;
  EXPECT_FALSE(quota.Acquire("StopInstances"));
  t.now = answered + kQuotaWindow.count() + 1;
  t.deadline = t.now + 10'000;
  EXPECT_TRUE(quota.Acquire("StopInstances"));

  // A call protection made without asking counts all the same.
  quota.Record("DescribeInstances");
  EXPECT_EQ(quota.Ledger().at("DescribeInstances"), std::vector<int64_t>{t.now});
}

TEST(CallQuota, MergingKeepsBothRunsCallsOnce) {
  const int64_t now = 1'700'000'000'000;
  const int64_t old = now - kQuotaWindow.count();  // just out of the window
  const CallLedger saved = {{"ListInstances", {now - 3000, now - 2000, old}},
                            {"StopInstances", {now - 5000}}};
  // This run loaded the first two, made one more, and was throttled on another action.
  const CallLedger ours = {{"ListInstances", {now - 3000, now - 2000, now - 1000}},
                           {"StartInstances", {now - 500, now - 500, now - 500}},
                           {"DescribeInstances", {now + 60'000}}};
  EXPECT_EQ(MergeLedgers(saved, ours, now),
            (CallLedger{{"ListInstances", {now - 3000, now - 2000, now - 1000}},
                        {"StartInstances", {now - 500, now - 500, now - 500}},
                        {"StopInstances", {now - 5000}}}));
}

}  // namespace
}  // namespace tg::fleet
