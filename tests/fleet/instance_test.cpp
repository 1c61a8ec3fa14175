#include "fleet/instance.h"

#include <gtest/gtest.h>

#include "fleet/decide.h"
#include "fleet/snooze.h"

namespace tg::fleet {
namespace {

using swas::InstanceStatus;

constexpr int64_t kGiB = int64_t{1} << 30;

// A reading as the service gives it: no package times, so the key is the total alone.
swas::Reading reading(int64_t remaining, int64_t total = 100 * kGiB) {
  return swas::Reading{.remaining = remaining, .total = total, .package = "total=" + std::to_string(total)};
}

// A snooze ends at its time or at the renewal, and learns its package from the first reading.
TEST(Read, EndsASnoozeAtItsTimeOrAtTheRenewal) {
  struct Row {
    const char* name;
    InstanceState before;
    int64_t remaining;
    int64_t until;
    bool snoozedAfter;
  } rows[] = {
      {"time still ahead", {.snoozedUntil = 1101}, 50 * kGiB, 1101, true},
      {"time reached", {.snoozedUntil = 1100}, 50 * kGiB, 0, false},
      {"same package, used went up", {.snoozedPackage = ""}, 40 * kGiB, 0, true},
      // The service sends the same key after a renewal: the used figure going down tells.
      {"renewed: used went down", {.snoozedPackage = ""}, 90 * kGiB, 0, false},
      {"not snoozed", {}, 50 * kGiB, 0, false},
  };
  for (Row& row : rows) {
    InstanceState& s = row.before;
    const std::string first = Read(s, reading(50 * kGiB), 1000);
    if (s.snoozedPackage) {
      EXPECT_EQ(*s.snoozedPackage, first) << row.name;  // learnt
    }
    Read(s, reading(row.remaining), 1100);
    EXPECT_EQ(s.snoozedUntil, row.until) << row.name;
    EXPECT_EQ(Snoozed(s), row.snoozedAfter) << row.name;
  }
}

// Each sign of a renewal gives a new package key, so every marker kept for the old package
// (told, warned, a snooze until renewal) sees it, and the history starts again.
TEST(Read, ARenewalIsKnownByItsFiguresOrItsKey) {
  struct Row {
    const char* name;
    swas::Reading next;
    bool renewed;
  } rows[] = {
      {"used went up", reading(40 * kGiB), false},
      {"nothing used", reading(50 * kGiB), false},
      {"used went down", reading(95 * kGiB), true},
      {"total changed", reading(150 * kGiB, 200 * kGiB), true},
      {"the service's key changed", swas::Reading{.remaining = 40 * kGiB, .total = 100 * kGiB,
                                                  .package = "total=107374182400;ExpireTime=x"},
       true},
  };
  for (const Row& row : rows) {
    InstanceState s;
    const std::string before = Read(s, reading(50 * kGiB), 1000);
    NoticeDue(s, Notice::Below, before);
    EXPECT_EQ(Renewed(s, row.next), row.renewed) << row.name;
    const std::string after = Read(s, row.next, 2000);
    EXPECT_EQ(after != before, row.renewed) << row.name;
    EXPECT_EQ(s.history.samples.size(), row.renewed ? 1u : 2u) << row.name;
    EXPECT_EQ(s.history.package, after) << row.name;
    // A second renewal with the same figures is a new package again.
    if (row.renewed) {
      EXPECT_NE(Read(s, reading(99 * kGiB), 3000), after) << row.name;
    }
  }
}

// The decision sees the renewal through the package: told for the old one, owed anew.
TEST(Read, ANoticeGivenForTheOldPackageIsGivenAgainAfterTheRenewal) {
  const config::Guard guard{.threshold = config::Amount{.bytes = 10 * kGiB}, .action = config::Action::Notify};
  InstanceState s;
  swas::Reading low = reading(5 * kGiB);
  low.package = Read(s, low, 1000);
  NoticeDue(s, Notice::Below, low.package);
  // Used up entirely, renewed, and low again within one run's interval.
  swas::Reading again = reading(8 * kGiB);
  again.package = Read(s, reading(99 * kGiB), 2000);
  again.package = Read(s, again, 3000);
  Result<Plan> plan = Decide(guard, again, s);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->step, Step::Notify);
}

// What a run sees of the status, with a stop or start of ours on record.
TEST(Observed, TokensOnRecordAreOurs) {
  constexpr int64_t kPatience = 600;
  struct Row {
    const char* name;
    InstanceState before;
    InstanceStatus status;
    Observation seen;
    bool stopped;
    bool token;
  } rows[] = {
      // The run that made the call died before it could record it.
      {"token, no record, found stopped", {.stopToken = "tg-1"}, InstanceStatus::Stopped,
       Observation::StopConfirmed, true, true},
      {"token, no record, still running", {.stopToken = "tg-1"}, InstanceStatus::Running,
       Observation::Nothing, false, true},
      {"stop recorded, seen stopping", {.stopToken = "tg-1", .stopped = true, .stopAt = 900},
       InstanceStatus::Stopping, Observation::StopConfirmed, true, true},
      {"stop recorded, running past patience", {.stopToken = "tg-1", .stopped = true, .stopAt = 100},
       InstanceStatus::Running, Observation::StopNotTaken, false, false},
      {"confirmed stop started by hand",
       {.stopToken = "tg-1", .stopped = true, .stopAt = 900, .confirmed = true},
       InstanceStatus::Running, Observation::StartedByHand, false, false},
      {"start seen up", {.startToken = "tg-2", .startAt = 900}, InstanceStatus::Running,
       Observation::StartConfirmed, false, false},
      {"start not taken", {.startToken = "tg-2", .startAt = 100}, InstanceStatus::Stopped,
       Observation::StartNotTaken, true, true},
      // The run that started it died before it could record it: ours, not a hand start.
      {"start on record, no record of it, found up",
       {.stopToken = "tg-1", .stopped = true, .confirmed = true, .startToken = "tg-2"}, InstanceStatus::Running,
       Observation::StartConfirmed, false, false},
  };
  for (Row& row : rows) {
    EXPECT_TRUE(StatusWanted(row.before)) << row.name;
    const bool recorded = row.before.stopped || !row.before.stopToken;
    EXPECT_EQ(Observed(row.before, row.status, 1000, kPatience), row.seen) << row.name;
    // A stop or start this run learns of from the service alone still owes its notice.
    if (row.seen == Observation::StopConfirmed && !recorded) {
      EXPECT_TRUE(Owed(row.before, Notice::Stop)) << row.name;
    }
    EXPECT_EQ(row.before.stopped, row.stopped) << row.name;
    EXPECT_EQ(row.before.stopToken.has_value(), row.token) << row.name;
  }
}

TEST(FoundStopped, OursWithATokenSomeoneElsesOnceAPackage) {
  InstanceState ours{.stopToken = "tg-1"};
  EXPECT_FALSE(FoundStopped(ours, "P", 1000));
  EXPECT_TRUE(ours.stopped && ours.confirmed && ours.stopToken);

  InstanceState theirs;
  EXPECT_TRUE(FoundStopped(theirs, "P", 1000));
  EXPECT_FALSE(theirs.stopToken);
  EXPECT_TRUE(Owed(theirs, Notice::AlreadyStopped));
  EXPECT_FALSE(FoundStopped(theirs, "P", 2000));  // told once
  // Not delivered: still owed, for the next run to send.
  NoticeDelivered(theirs, Notice::AlreadyStopped, false);
  EXPECT_TRUE(Owed(theirs, Notice::AlreadyStopped));
  NoticeDelivered(theirs, Notice::AlreadyStopped, true);
  EXPECT_FALSE(Owed(theirs, Notice::AlreadyStopped));
}

// A notice is owed from the moment it is decided, so a state saved before the delivery (the
// write-ahead save) never records it as sent.
TEST(NoticeDue, OwedUntilDelivered) {
  for (Notice n : {Notice::Warn, Notice::Below}) {
    InstanceState s;
    NoticeDue(s, n, "P");
    EXPECT_TRUE(Owed(s, n));
    NoticeDelivered(s, n, false);
    EXPECT_TRUE(Owed(s, n));
    NoticeDelivered(s, n, true);
    EXPECT_FALSE(Owed(s, n));
    EXPECT_FALSE(s.Empty());  // the marker stays: told once a package
  }
  InstanceState s;
  StopRequested(s, "tg-1");
  StopAccepted(s, 1000);
  EXPECT_TRUE(Owed(s, Notice::Stop));
}

}  // namespace
}  // namespace tg::fleet
