// The attempt loop of every call the tool makes, and the client's retry policy. The policy
// questions are pure; the loop takes the attempt, the sleep, the random source, the time
// left and the rule for failed attempts as arguments.
//
// Two policies run through the loop. The client's, set by RuntimeOptions, is the library's
// own: AllowRetry, GetBackoffTime and Retryable below, whose answers are fixed. The fleet's
// lives in fleet/api.h and fleet/api.cpp: WorthRetrying (throttling, 5xx, network failures),
// kMaxRetries, and in RegionApi::callBody an exponential back-off of period 1 s with a
// second's wait at least after throttling.
//
//   Result<Map> r = RunAttempts(runtime["retry"], runtime["backoff"], attempt, sleep, random);
//   Result<Map> f = RunAttempts(retry, backoff, attempt, sleep, random, TimeLeft,
//                               {.worthRetrying = WorthRetrying, .minWait = leastWait});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"
#include "common/value.h"

namespace tg::client {

// True for retry number 0 whatever the settings; otherwise only when the settings are a
// map with "retryable" true and an integer "maxAttempts" >= n. So a call makes at most
// maxAttempts + 1 attempts.
bool AllowRetry(const Value& retry, int64_t n);

// Seconds to wait before retry number n: 0 unless the settings are a map whose "policy"
// is a text other than "no" and whose "period" is a non-zero integer; then period * r,
// r drawn by randomBelow(2^n - 1). Retry numbers from 63 on use the bound of 62, and the
// product saturates at the int64_t limits instead of overflowing.
int64_t GetBackoffTime(const Value& backoff, int64_t n,
                       const std::function<int64_t(int64_t bound)>& randomBelow);

// Whether a failure is worth another attempt: error responses from 500 up and every
// failure that is not an error response. nullptr (success) is not.
bool Retryable(const Error* error);

// What the loop asks about a failed attempt. The defaults are the client's own rule.
struct RetryRule {
  // Whether the failure is worth another attempt.
  std::function<bool(const Error&)> worthRetrying = [](const Error& e) { return Retryable(&e); };
  // Seconds the next attempt waits at least after this failure; unset: only the back-off.
  std::function<int64_t(const Error&)> minWait;
};

// Runs attempt() until it succeeds, fails in a way rule.worthRetrying does not retry, or
// AllowRetry says no; sleeps GetBackoffTime seconds (raised to rule.minWait) before each
// retry when that is positive. The last attempt's result comes back unchanged. With
// timeLeft, no retry starts, and no back-off sleeps, once the deadline it measures would be
// reached by that wait: the last result comes back.
Result<Map> RunAttempts(
    const Value& retry, const Value& backoff, const std::function<Result<Map>()>& attempt,
    const std::function<void(int64_t seconds)>& sleep,
    const std::function<int64_t(int64_t bound)>& randomBelow,
    const std::function<std::optional<std::chrono::steady_clock::duration>()>& timeLeft = {},
    const RetryRule& rule = {});

}  // namespace tg::client
