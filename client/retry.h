// The retry policy of a call: whether another attempt may run, how long to wait before
// it, and which failures are worth another try. The policy questions are pure; the loop
// takes the attempt, the sleep and the random source as arguments.
//
//   Result<Map> r = RunAttempts(runtime["retry"], runtime["backoff"], attempt, sleep, random);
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

// Runs attempt() until it succeeds, fails in a way that is not retried, or AllowRetry
// says no; sleeps GetBackoffTime seconds before each retry when that is positive. The last
// attempt's result comes back unchanged. With timeLeft, no retry starts, and no back-off
// sleeps, once the deadline it measures would be reached: the last result comes back.
Result<Map> RunAttempts(
    const Value& retry, const Value& backoff, const std::function<Result<Map>()>& attempt,
    const std::function<void(int64_t seconds)>& sleep,
    const std::function<int64_t(int64_t bound)>& randomBelow,
    const std::function<std::optional<std::chrono::steady_clock::duration>()>& timeLeft = {});

}  // namespace tg::client
