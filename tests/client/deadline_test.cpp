/*
 * Checks that RunAttempts consults a time-left callback before each back-off, and that
 * DeadlineScope narrows a process-wide run deadline for the current thread only.
 */
#include "client/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "client/retry.h"
#include "tests/client/transport/process_state_for_testing.h"

namespace tg::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every attempt fails and the random source always returns 1, so each retry sleeps 1 × period 2 =
// 2. With 2s left, that sleep would reach the deadline, so the loop stops after the first attempt.
TEST(RunAttempts, NeitherRetriesNorSleepsPastTheDeadline) {
  const Value retry = Map{{"retryable", true}, {"maxAttempts", int64_t{5}}};
  const Value backoff = Map{{"policy", "fixed"}, {"period", int64_t{2}}};
  struct Row {
    const char* why;
    std::optional<Clock::duration> left;  // what the deadline leaves; nullopt: none
    int attempts;
    std::vector<int64_t> sleeps;
  };
  Row rows[] = {
      {"no deadline: every retry, each after its back-off", std::nullopt, 6, {2, 2, 2, 2, 2}},
      {"room for the back-off", 1h, 6, {2, 2, 2, 2, 2}},
      {"the back-off would reach the deadline", 2s, 1, {}},
      {"the deadline has passed", 0s, 1, {}},
  };
  for (const Row& row : rows) {
    int attempts = 0;
    std::vector<int64_t> sleeps;
    Result<Map> r = RunAttempts(
        retry, backoff,
        [&]() -> Result<Map> { return Error("attempt " + std::to_string(++attempts)); },
        [&](int64_t s) { sleeps.push_back(s); }, [](int64_t) { return int64_t{1}; },
        [&]() { return row.left; });
    EXPECT_EQ(attempts, row.attempts) << row.why;
    EXPECT_EQ(sleeps, row.sleeps) << row.why;
    ASSERT_FALSE(r.ok()) << row.why;
    EXPECT_EQ(r.error().Text(), "attempt " + std::to_string(row.attempts)) << row.why;  // the last, unchanged
  }
}

// An inner, looser scope cannot widen a tighter one, and another thread sees only the run
// deadline. A deadline that has passed reads as zero, not as a negative time.
TEST(DeadlineScope, TightensTheRunDeadlineOnThisThreadOnly) {
  EXPECT_FALSE(TimeLeft().has_value());
  SetRunDeadline(Clock::now() + 1h);
  EXPECT_GT(*TimeLeft(), 59min);
  {
    DeadlineScope call(Clock::now() + 10s);
    EXPECT_LE(*TimeLeft(), 10s);
    {
      DeadlineScope looser(Clock::now() + 30min);
      EXPECT_LE(*TimeLeft(), 10s);
    }
    std::optional<Clock::duration> elsewhere;
    std::thread([&] { elsewhere = TimeLeft(); }).join();
    EXPECT_GT(*elsewhere, 59min);
  }
  EXPECT_GT(*TimeLeft(), 59min);
  {
    DeadlineScope passed(Clock::now() - 1s);
    EXPECT_EQ(*TimeLeft(), Clock::duration::zero());
  }
  // Restores the no-deadline state the test began with.
  transport::ProcessStateForTesting::ClearRunDeadline();
  EXPECT_FALSE(TimeLeft().has_value());
}

}  // namespace
}  // namespace tg::client
