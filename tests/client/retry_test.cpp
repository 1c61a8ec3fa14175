/*
 * Checks the retry pieces one at a time. AllowRetry decides from a retry settings map whether
 * attempt n may run, GetBackoffTime turns a back-off map and a retry number into seconds via a
 * random draw, and Retryable says which errors are repeated. RunAttempts is then driven through a
 * Script that replays outcomes and records sleeps and draw bounds, with settings built by
 * BuildRuntimeMap from RuntimeOptions.
 */
#include "client/retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "client/runtime.h"
#include "client/sdk_error.h"

namespace tg::client {
namespace {

// Used to check that the back-off product saturates rather than overflowing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The status sits under data.statusCode, so Retryable can see a status.
Error responseError(int64_t status) {
  return AsError(NewSDKError(Map{{"code", "Scripted"}, {"data", Map{{"statusCode", status}}}}));
}

// Attempt 0 is always allowed. After that, retryable must be the boolean true and maxAttempts an
// int64 of at least n, so "true" as text or NumberText "3" refuse.
TEST(AllowRetry, FollowsRetryableAndMaxAttempts) {
  const Value on = Map{{"retryable", true}, {"maxAttempts", int64_t{3}}};
  struct Case {
    const char* name;
    Value settings;
    int64_t n;
    bool want;
  } cases[] = {
      {"first attempt whatever the settings", Value("garbage"), 0, true},
      {"first attempt with nothing", Value(), 0, true},
      {"within maxAttempts", on, 3, true},
      {"beyond maxAttempts", on, 4, false},
      {"retryable false", Map{{"retryable", false}, {"maxAttempts", int64_t{3}}}, 1, false},
      {"maxAttempts 0", Map{{"retryable", true}, {"maxAttempts", int64_t{0}}}, 1, false},
      {"maxAttempts negative", Map{{"retryable", true}, {"maxAttempts", int64_t{-1}}}, 1, false},
      {"retryable as text", Map{{"retryable", "true"}, {"maxAttempts", int64_t{3}}}, 1, false},
      {"maxAttempts as number text",
       Map{{"retryable", true}, {"maxAttempts", NumberText{"3"}}}, 1, false},
      {"not a map", List{true, int64_t{3}}, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowRetry(c.settings, c.n), c.want) << c.name;
}

// The draw bound is 2^n - 1 and the result is draw × period: for n 3 the draw is asked below 7,
// and draw 6 × period 2 gives 12. Policy "no", period 0 or ill-typed settings give 0 without
// drawing, the bound stops at 2^62 and the product clamps to the int64 range.
TEST(GetBackoffTime, DrawsBelowTwoToTheNMinusOneTimesPeriod) {
  struct Case {
    const char* name;
    Value settings;
    int64_t n;
    int64_t draw;       // what the random source returns
    int64_t wantBound;  // what it is asked for; -1: not asked
    int64_t want;
  } cases[] = {
      {"policy no", Map{{"policy", "no"}, {"period", int64_t{2}}}, 3, 5, -1, 0},
      {"period 0 switches it off", Map{{"policy", "on"}, {"period", int64_t{0}}}, 3, 5, -1, 0},
      {"policy not text", Map{{"policy", true}, {"period", int64_t{2}}}, 3, 5, -1, 0},
      {"period not an integer", Map{{"policy", "on"}, {"period", NumberText{"2"}}}, 3, 5, -1, 0},
      {"not a map", Value("on"), 3, 5, -1, 0},
      {"empty policy switches it on", Map{{"policy", ""}, {"period", int64_t{2}}}, 2, 2, 3, 4},
      {"first retry: bound 1, so always 0", Map{{"policy", "x"}, {"period", int64_t{2}}}, 1, 0,
       1, 0},
      {"third retry: up to 6 periods", Map{{"policy", "x"}, {"period", int64_t{2}}}, 3, 6, 7, 12},
      {"fourth retry: up to 14 periods", Map{{"policy", "x"}, {"period", int64_t{1}}}, 4, 14, 15,
       14},
      {"negative period", Map{{"policy", "x"}, {"period", int64_t{-3}}}, 2, 2, 3, -6},
      {"2^53 - 1 is still exact", Map{{"policy", "x"}, {"period", int64_t{1}}}, 53, 7,
       (int64_t{1} << 53) - 1, 7},
      // In double precision 2^62 - 1 rounds to 2^62.
      {"n 62", Map{{"policy", "x"}, {"period", int64_t{1}}}, 62, 7, int64_t{1} << 62, 7},
      {"n 63 shares the bound of 62", Map{{"policy", "x"}, {"period", int64_t{1}}}, 63, 7,
       int64_t{1} << 62, 7},
      {"n far beyond", Map{{"policy", "x"}, {"period", int64_t{1}}}, kMax, 7, int64_t{1} << 62, 7},
      {"product saturates high", Map{{"policy", "x"}, {"period", kMax / 2}}, 70, 3,
       int64_t{1} << 62, kMax},
      {"product saturates low", Map{{"policy", "x"}, {"period", kMin / 2}}, 70, 3,
       int64_t{1} << 62, kMin},
  };
  for (const auto& c : cases) {
    int64_t asked = -1;
    const int64_t got = GetBackoffTime(c.settings, c.n, [&](int64_t bound) {
      asked = bound;
      return c.draw;
    });
    EXPECT_EQ(asked, c.wantBound) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Null and an SDKError without a status are not retried. A status is retried only from 500 up, and
// an error with no SDKError, such as a connection failure, is retried.
TEST(Retryable, ServerErrorsAndEveryOtherFailure) {
  const Error noStatus = AsError(NewSDKError(Map{{"code", "ParameterMissing"}, {"message", "m"}}));
  const Error plain("Post \"https://127.0.0.1/\": connection refused");
  EXPECT_FALSE(Retryable(nullptr));
  EXPECT_FALSE(Retryable(&noStatus));
  for (int64_t status : {400, 404, 499, 500, 503, 599}) {
    const Error e = responseError(status);
    EXPECT_EQ(Retryable(&e), status >= 500) << status;
  }
  EXPECT_TRUE(Retryable(&plain));
}

// Replays scripted outcomes and records what the loop asked for.
struct Script {
  std::vector<Result<Map>> outcomes;
  size_t calls = 0;
  std::vector<int64_t> sleeps;
  std::vector<int64_t> bounds;

  // Builds the runtime map from the options and a default Client, and hands its retry and backoff
  // entries to RunAttempts; each draw is capped at bound - 1.
  Result<Map> Run(const RuntimeOptions& options, int64_t draw = 1) {
    const Map runtime = BuildRuntimeMap(options, Client{});
    return RunAttempts(
        runtime.at("retry"), runtime.at("backoff"),
        [&]() -> Result<Map> {
          // Replays the outcomes in order and repeats the last one once they run out, so a single
          // failing outcome fails every attempt.
          const size_t i = std::min(calls++, outcomes.size() - 1);
          return outcomes[i];
        },
        [&](int64_t s) { sleeps.push_back(s); },
        [&](int64_t bound) {
          bounds.push_back(bound);
          return std::min(draw, bound - 1);
        });
  }
};

Map success() { return Map{{"statusCode", NumberText{"200"}}}; }

// Without Autoretry only one attempt is made, even after a 503 or a timeout, and nothing sleeps.
TEST(RunAttempts, UnsetOptionsMakeOneAttemptWhateverTheOutcome) {
  for (Result<Map> outcome : {Result<Map>(responseError(503)), Result<Map>(Error("timeout")),
                              Result<Map>(success())}) {
    Script script{.outcomes = {outcome, success()}};
    Result<Map> r = script.Run(RuntimeOptions{});
    EXPECT_EQ(script.calls, 1u);
    EXPECT_EQ(r.ok(), outcome.ok());
    EXPECT_TRUE(script.sleeps.empty());
  }
}

// With Autoretry the default gives 3 retries, so 4 calls. MaxAttempts counts retries, so 0 gives
// one call and 1 gives two, and a 4xx or a success stops the loop at once.
TEST(RunAttempts, AttemptCountsUnderAutoretry) {
  struct Case {
    const char* name;
    RuntimeOptions options;
    std::vector<Result<Map>> outcomes;
    size_t wantCalls;
  } cases[] = {
      {"5xx retried up to the default 3 retries", {.Autoretry = true}, {responseError(500)}, 4},
      {"network failures retried too", {.Autoretry = true}, {Error("connection reset")}, 4},
      {"4xx ends the call", {.Autoretry = true}, {responseError(429)}, 1},
      {"success ends the call", {.Autoretry = true},
       {responseError(502), Error("reset"), success()}, 3},
      {"a 4xx after a 5xx ends it", {.Autoretry = true}, {responseError(503), responseError(400)},
       2},
      {"MaxAttempts 0 gives one attempt", {.Autoretry = true, .MaxAttempts = 0},
       {responseError(503)}, 1},
      {"MaxAttempts 1 gives two", {.Autoretry = true, .MaxAttempts = 1}, {responseError(503)}, 2},
      {"MaxAttempts without Autoretry", {.MaxAttempts = 5}, {responseError(503)}, 1},
  };
  for (auto& c : cases) {
    Script script{.outcomes = c.outcomes};
    (void)script.Run(c.options);
    EXPECT_EQ(script.calls, c.wantCalls) << c.name;
    EXPECT_TRUE(script.sleeps.empty()) << c.name << ": policy no never sleeps";
  }
}

// The loop returns the fourth outcome itself, not the first failure.
TEST(RunAttempts, ReturnsTheLastAttemptsErrorUnchanged) {
  const Error last = responseError(504);
  Script script{.outcomes = {Error("first"), responseError(500), Error("third"), last}};
  Result<Map> r = script.Run({.Autoretry = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(script.calls, 4u);
  EXPECT_EQ(r.error().Text(), last.Text());
  EXPECT_EQ(r.error().Sdk(), last.Sdk());  // the same record, not a copy or a wrapper
}

// The draw of 100 is capped at bound - 1, giving draws of 0, 2 and 6. Multiplied by period 2 those
// give sleeps of 4 and 12, and the zero is not slept.
TEST(RunAttempts, BacksOffFromTheSecondRetryOn) {
  Script script{.outcomes = {Error("down")}};
  (void)script.Run({.Autoretry = true, .BackoffPolicy = "exponential", .BackoffPeriod = 2},
                   /*draw=*/100);
  EXPECT_EQ(script.calls, 4u);
  // Retry 1 draws below 1 (always 0: no sleep), retry 2 below 3, retry 3 below 7.
  EXPECT_EQ(script.bounds, (std::vector<int64_t>{1, 3, 7}));
  EXPECT_EQ(script.sleeps, (std::vector<int64_t>{4, 12}));
}

// Period 0 gives 0 without drawing, and period -2 gives negative seconds; neither is slept.
TEST(RunAttempts, NonPositiveBackoffDoesNotSleep) {
  for (int64_t period : {0, -2}) {
    Script script{.outcomes = {Error("down")}};
    (void)script.Run({.Autoretry = true, .BackoffPolicy = "", .BackoffPeriod = period}, 5);
    EXPECT_EQ(script.calls, 4u);
    EXPECT_TRUE(script.sleeps.empty()) << period;
  }
}

}  // namespace
}  // namespace tg::client
