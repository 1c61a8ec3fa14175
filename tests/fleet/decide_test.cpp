/*
 * Tests Decide, which turns a Guard, a traffic Reading and the instance's remembered InstanceState
 * into a Plan: the step to take, whether to warn, whether closed lockdown rules are opened,
 * whether a forecast acted early, and which step a snooze holds back. ApplyEstimate is tested as a
 * second pass over a Decide plan, one that may add a halt from an estimate. Each test runs rows
 * against fixed guards; a percentage is taken of the reading's total, so 10% of 1000 is 100 bytes,
 * and warned, told and snoozed states name the package they apply to.
 */
#include "fleet/decide.h"

#include <gtest/gtest.h>

namespace tg::fleet {
namespace {

using config::Action;

config::Amount bytes(int64_t n) { return config::Amount{.bytes = n, .text = std::to_string(n)}; }
config::Amount percent(double p) {
  return config::Amount{.unit = config::Amount::Unit::Percent, .percent = p, .text = std::to_string(p) + "%"};
}

TEST(Decide, FollowsThresholdWarnLevelAndWhatWasDoneBefore) {
  // Stops at 100 bytes left, warns at 300, and starts the instance again once the package renews.
  const config::Guard stop{.threshold = bytes(100), .action = Action::Stop, .warnAt = bytes(300),
                           .startWhenRenewed = true};
  const config::Guard stopNoStart{.threshold = bytes(100), .action = Action::Stop};
  const config::Guard notify{.threshold = percent(10), .action = Action::Notify};
  const config::Guard halt{.threshold = bytes(100), .action = Action::Halt};
  const config::Guard warnShare{.threshold = percent(10), .action = Action::Stop, .warnAt = percent(30)};
  // Locks down below 100 bytes, then stops once the remainder falls to then_at, which is 20 bytes;
  // lockThenHalt halts at 2% of 1000, also 20.
  const config::Guard lockThenStop{.threshold = bytes(100), .action = Action::Lockdown,
                                   .then = Action::Stop, .thenAt = bytes(20)};
  const config::Guard lockThenHalt{.threshold = bytes(100), .action = Action::Lockdown,
                                   .then = Action::Halt, .thenAt = percent(2)};
  const InstanceState fresh;
  // Stopped by us: the token is kept together with the stopped flag, so later rows keep the
  // instance stopped or start it on renewal.
  const InstanceState stopped{.stopToken = "tg-1", .stopped = true};
  // A token without stopped marks a stop that did not take; it is tried again below the threshold
  // and forgotten on renewal.
  const InstanceState stopFailed{.stopToken = "tg-1"};
  // Warned and told name package P, the readings' package, so those rows do not warn or notify
  // again.
  const InstanceState warned{.warned = "P"};
  const InstanceState told{.told = "P"};
  using S = Step;
  struct Row {
    const char* name;
    config::Guard guard;
    // Bytes left: 100 or less acts, and a negative figure counts as exhausted, but 0 alone is
    // never acted on; a later test shows that 0 with exhausted set does act.
    int64_t remaining;
    InstanceState state;
    S step;
    bool warn;
  } rows[] = {
      {"above everything", stop, 500, fresh, S::Nothing, false},
      {"warn zone, first time", stop, 300, fresh, S::Nothing, true},
      {"warn zone, warned for this package", stop, 250, warned, S::Nothing, false},
      {"at the threshold stops", stop, 100, fresh, S::Stop, false},
      {"negative counts as exhausted", stop, -5, fresh, S::Stop, false},
      {"zero is never acted on", stop, 0, fresh, S::Nothing, false},
      {"already stopped by us", stop, 50, stopped, S::KeepStopped, false},
      {"failed stop is tried again", stop, 50, stopFailed, S::Stop, false},
      {"renewed and opted in starts", stop, 5000, stopped, S::Start, false},
      {"renewed without opt-in forgets", stopNoStart, 5000, stopped, S::Forget, false},
      {"renewed after a failed stop forgets", stop, 5000, stopFailed, S::Forget, false},
      {"notify below 10% of 1000", notify, 100, fresh, S::Notify, false},
      {"notify told for this package", notify, 100, told, S::Nothing, false},
      {"notify just above 10%", notify, 101, fresh, S::Nothing, false},
      {"halt below", halt, 1, fresh, S::Halt, false},
      {"lockdown below the threshold", lockThenStop, 50, fresh, S::Lockdown, false},
      {"warn at 30% of 1000", warnShare, 300, fresh, S::Nothing, true},
      {"no warning just above 30%", warnShare, 301, fresh, S::Nothing, false},
      {"lockdown falls to then_at: stop", lockThenStop, 20, fresh, S::Stop, false},
      {"lockdown's stop made earlier", lockThenStop, 10, stopped, S::KeepStopped, false},
      {"lockdown falls to 2% of 1000: halt", lockThenHalt, 20, fresh, S::Halt, false},
  };
  for (const Row& row : rows) {
    // Every row reads a total of 1000 for package P, so notify's 10% is 100 bytes (100 notifies,
    // 101 does not) and warnShare's 30% is 300.
    Result<Plan> plan = Decide(row.guard, swas::Reading{.remaining = row.remaining, .total = 1000, .package = "P"}, row.state);
    ASSERT_TRUE(plan.ok()) << row.name;
    EXPECT_EQ(plan->step, row.step) << row.name;
    EXPECT_EQ(plan->warn, row.warn) << row.name;
  }
}

// The rules a lockdown closed are opened once the remainder is above the threshold again,
// snoozed or not; while it stays low they stay closed, and a snooze holds a new lockdown back.
TEST(Decide, LockdownOpensAboveTheThresholdAndASnoozeHoldsItBack) {
  const config::Guard lock{.threshold = bytes(100), .action = Action::Lockdown};
  // One rule closed and done; above the threshold the plan opens it, and while the remainder stays
  // low the lockdown step is kept.
  InstanceState locked{.lockdown = Lockdown{.rules = {ClosedRule{.ruleId = "r80", .token = "t", .done = true}}}};
  InstanceState snoozedLocked = locked;
  snoozedLocked.snoozedUntil = int64_t{1} << 40;
  InstanceState snoozed{.snoozedUntil = int64_t{1} << 40};
  // Opened and told already: nothing left to do.
  InstanceState opened{.lockdown = Lockdown{.opening = true}};
  struct Row {
    const char* name;
    int64_t remaining;
    InstanceState state;
    Step step;
    // Whether the plan opens the closed rules; opened is already opening, so it gets false.
    bool open;
    // The step the snooze kept from running: a lockdown while snoozed and low, and none on
    // renewal, where opening goes ahead even under a snooze.
    std::optional<Step> held;
  } rows[] = {
      {"renewed", 500, locked, Step::Nothing, true, std::nullopt},
      {"renewed while snoozed", 500, snoozedLocked, Step::Nothing, true, std::nullopt},
      {"still low", 50, locked, Step::Lockdown, false, std::nullopt},
      {"snoozed below", 50, snoozed, Step::Nothing, false, Step::Lockdown},
      {"opened earlier", 500, opened, Step::Nothing, false, std::nullopt},
  };
  for (const Row& row : rows) {
    Result<Plan> plan = Decide(lock, swas::Reading{.remaining = row.remaining, .total = 1000, .package = "P"}, row.state);
    ASSERT_TRUE(plan.ok()) << row.name;
    EXPECT_EQ(plan->step, row.step) << row.name;
    EXPECT_EQ(plan->open, row.open) << row.name;
    EXPECT_EQ(plan->heldBack, row.held) << row.name;
  }
}

// With lead_time the forecast acts before the threshold and says so; without it, or
// without two readings, only the threshold does.
TEST(Decide, LeadTimeActsOnTheForecast) {
  constexpr int64_t GiB = int64_t{1} << 30;
  const auto guard = [](Action action, std::optional<std::chrono::seconds> lead) {
    return config::Guard{.threshold = bytes(10 * GiB), .action = action, .leadTime = lead};
  };
  // 300 s is short of the forecast's 339 s (8 GiB to the threshold at 85 GiB/h), so the
  // beyond-lead_time row does nothing, while 600 s acts.
  const std::chrono::seconds fiveMin(300);
  // 85 GiB an hour: from 18 GiB left, the threshold is 5 min 39 s away.
  InstanceState busy;
  // Two readings an hour apart whose middle figure grows by 85 GiB, the rate the comment above
  // gives; 1000 - 982 leaves the 18 GiB the rows read.
  Remember(busy.history, "P", {0, 982 * GiB - 85 * GiB, 1000 * GiB});
  Remember(busy.history, "P", {3600, 982 * GiB, 1000 * GiB});
  InstanceState one;
  // A single reading gives no rate, so even a day's lead_time yields no forecast.
  Remember(one.history, "P", {3600, 982 * GiB, 1000 * GiB});
  InstanceState toldEarly = busy;
  toldEarly.told = "P";
  // Stopped early a day ago; idle since, so the forecast no longer says "soon".
  InstanceState stoppedEarly{.stopToken = "tg-1", .stopped = true, .earlyStopLeft = 18 * GiB};
  Remember(stoppedEarly.history, "P", {0, 982 * GiB, 1000 * GiB});
  Remember(stoppedEarly.history, "P", {86400, 982 * GiB, 1000 * GiB});
  // Starts on renewal: at 900 GiB left the package counts as renewed, and the early stop is
  // undone.
  const config::Guard startAgain{.threshold = bytes(10 * GiB), .action = Action::Stop, .startWhenRenewed = true,
                                 .leadTime = std::chrono::seconds(600)};
  struct Row {
    const char* name;
    config::Guard guard;
    int64_t remaining;
    const InstanceState& state;
    Step step;
    std::string note;
  } rows[] = {
      {"off by default", guard(Action::Stop, std::nullopt), 18 * GiB, busy, Step::Nothing, ""},
      {"beyond lead_time", guard(Action::Stop, fiveMin), 18 * GiB, busy, Step::Nothing, ""},
      {"within lead_time stops", guard(Action::Stop, std::chrono::seconds(600)), 18 * GiB, busy, Step::Stop,
       "forecast: threshold in 5 min at 85 GiB/h"},
      {"within lead_time halts", guard(Action::Halt, std::chrono::seconds(600)), 18 * GiB, busy, Step::Halt,
       "forecast: threshold in 5 min at 85 GiB/h"},
      {"told early, once a package", guard(Action::Notify, std::chrono::seconds(600)), 18 * GiB, toldEarly,
       Step::Nothing, "told earlier"},
      {"one reading: no forecast", guard(Action::Stop, std::chrono::hours(24)), 18 * GiB, one, Step::Nothing, ""},
      {"at the threshold is not early", guard(Action::Stop, fiveMin), 10 * GiB, busy, Step::Stop, ""},
      {"stopped early stays stopped", startAgain, 18 * GiB, stoppedEarly, Step::KeepStopped,
       "stopped early on its forecast, until the package renews"},
      {"stopped early, renewed: started", startAgain, 900 * GiB, stoppedEarly, Step::Start, ""},
  };
  for (const Row& row : rows) {
    Result<Plan> plan = Decide(row.guard, swas::Reading{.remaining = row.remaining, .total = 1000 * GiB, .package = "P"},
                               row.state);
    ASSERT_TRUE(plan.ok()) << row.name;
    EXPECT_EQ(plan->step, row.step) << row.name;
    EXPECT_EQ(plan->note, row.note) << row.name;
    // early holds only above the 10 GiB threshold and with a note explaining it; at the threshold
    // the step is an ordinary stop with no note.
    EXPECT_EQ(plan->early, row.remaining > 10 * GiB && !row.note.empty()) << row.name;
  }
  // lead_time exactly as long as the forecast still acts.
  const std::optional<Forecast> f = ForecastOf(busy.history, 18 * GiB, 10 * GiB);
  ASSERT_TRUE(f && f->toThreshold);
  for (const int64_t off : {0, -1}) {
    Result<Plan> plan = Decide(guard(Action::Stop, std::chrono::seconds(*f->toThreshold + off)),
                               swas::Reading{.remaining = 18 * GiB, .total = 1000 * GiB, .package = "P"}, busy);
    ASSERT_TRUE(plan.ok());
    // A lead_time equal to toThreshold still stops and one second shorter does not, so the
    // comparison includes equality.
    EXPECT_EQ(plan->step, off == 0 ? Step::Stop : Step::Nothing) << off;
  }
}

TEST(Decide, PercentageOfAnEmptyPackageIsUndecided) {
  const config::Guard g{.threshold = percent(10), .action = Action::Stop};
  // A percentage of a total of 0 is refused as an error rather than decided.
  Result<Plan> plan = Decide(g, swas::Reading{.remaining = 5, .total = 0, .package = "P"}, InstanceState{});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Text(), "the package total is 0: a percentage cannot be applied to it");
}

TEST(Decide, AUsedUpPackageIsActedOnAndNoPackageNeverIs) {
  const config::Guard stop{.threshold = bytes(100), .action = Action::Stop};
  // exhausted makes 0 act, unlike the 0 in the first test that Decide leaves alone.
  Result<Plan> exhausted = Decide(stop, swas::Reading{.remaining = 0, .total = 1000, .exhausted = true}, {});
  ASSERT_TRUE(exhausted.ok());
  EXPECT_EQ(exhausted->step, Step::Stop);
  Result<Plan> none = Decide(stop, swas::Reading{.remaining = 0, .total = 0, .noPackage = true}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->step, Step::Nothing);
  EXPECT_EQ(none->note, "no traffic package: never acted on");
}

// A snooze holds back what would change the instance, and nothing it is told or shown.
TEST(Decide, SnoozeHoldsBackStopStartAndHaltOnly) {
  const config::Guard stop{.threshold = bytes(100), .action = Action::Stop, .warnAt = bytes(300),
                           .startWhenRenewed = true};
  const config::Guard halt{.threshold = bytes(100), .action = Action::Halt};
  const config::Guard notify{.threshold = bytes(100), .action = Action::Notify};
  // Snoozed until package P renews; the readings' package is P, so the snooze holds.
  const InstanceState untilRenewal{.snoozedPackage = "P"};
  const InstanceState untilTime{.snoozedUntil = 5000};
  // Stopped by us and snoozed: the renewal that would start it is held back instead.
  InstanceState stoppedSnoozed{.stopToken = "tg-1", .stopped = true, .snoozedUntil = 5000};
  using S = Step;
  struct Row {
    const char* name;
    config::Guard guard;
    int64_t remaining;
    InstanceState state;
    S step;
    // The step the snooze kept from running; in these rows the warning and the notify step are not
    // held back.
    std::optional<S> heldBack;
    bool warn;
  } rows[] = {
      {"stop held back", stop, 50, untilRenewal, S::Nothing, S::Stop, false},
      {"halt held back", halt, 50, untilTime, S::Nothing, S::Halt, false},
      {"start held back", stop, 5000, stoppedSnoozed, S::Nothing, S::Start, false},
      {"the below notice still goes", notify, 50, untilTime, S::Notify, std::nullopt, false},
      {"the warning still goes", stop, 250, untilTime, S::Nothing, std::nullopt, true},
      {"nothing to hold back", stop, 5000, untilRenewal, S::Nothing, std::nullopt, false},
  };
  for (const Row& row : rows) {
    Result<Plan> plan = Decide(row.guard, swas::Reading{.remaining = row.remaining, .total = 10000, .package = "P"},
                               row.state);
    ASSERT_TRUE(plan.ok()) << row.name;
    EXPECT_EQ(plan->step, row.step) << row.name;
    EXPECT_EQ(plan->heldBack, row.heldBack) << row.name;
    EXPECT_EQ(plan->warn, row.warn) << row.name;
  }
}

// The estimate only ever adds a halt, and only where the service's figure would not act.
TEST(ApplyEstimate, HaltsOnTheEstimateWhereTheFigureWouldNot) {
  const config::Guard halt{.threshold = bytes(100), .action = Action::Halt};
  const InstanceState fresh;
  const InstanceState snoozed{.snoozedUntil = 4102444800};
  struct Row {
    const char* name;
    swas::Reading reading;
    // Estimated bytes left, which ApplyEstimate weighs in place of the service's figure.
    int64_t left;
    // Bytes a second; with 30 s passed to ApplyEstimate, the threshold grows by 30 times the rate:
    // 100 + 30 × 1 = 130, so a left of 130 halts and 131 does not.
    double rate;
    const InstanceState* state;
    Step step;
    std::optional<Step> heldBack;
  };
  const Row rows[] = {
      {"the estimate reaches the threshold", {.remaining = 500, .total = 1000}, 100, 0, &fresh, Step::Halt, {}},
      {"the halt's seconds at the rate count", {.remaining = 500, .total = 1000}, 130, 1, &fresh, Step::Halt, {}},
      {"above it, nothing", {.remaining = 500, .total = 1000}, 131, 1, &fresh, Step::Nothing, {}},
      {"a snooze holds it back", {.remaining = 500, .total = 1000}, 50, 0, &snoozed, Step::Nothing, Step::Halt},
      {"0 that is no package is never acted on", {.remaining = 0, .total = 0, .noPackage = true}, -5, 0,
       &fresh, Step::Nothing, {}},
      {"a halt on the figure stays one", {.remaining = 80, .total = 1000}, 10, 0, &fresh, Step::Halt, {}},
  };
  for (const Row& r : rows) {
    Result<Plan> plan = Decide(halt, r.reading, *r.state);
    ASSERT_TRUE(plan.ok()) << r.name;
    // Read before ApplyEstimate changes the plan: whether the service's own figure was already
    // below the threshold.
    const bool figureActs = plan->below;
    ApplyEstimate(*plan, r.reading, Estimate{.left = r.left, .figure = r.reading.remaining, .rate = r.rate},
                  30, *r.state);
    EXPECT_EQ(plan->step, r.step) << r.name;
    EXPECT_EQ(plan->heldBack, r.heldBack) << r.name;
    // onEstimate is set only when the figure alone would not act and the estimate brought a halt
    // or a held-back halt; the 80-byte row halts on its figure and stays off.
    EXPECT_EQ(plan->onEstimate, !figureActs && (r.step == Step::Halt || r.heldBack)) << r.name;
    if (plan->onEstimate) {
      EXPECT_EQ(plan->note.rfind("estimate ", 0), 0u) << r.name;
    }
  }
}

}  // namespace
}  // namespace tg::fleet
