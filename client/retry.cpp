#include "client/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "client/sdk_error.h"

namespace tg::client {
namespace {

const Value* member(const Value& settings, const char* key) {
  const Map* map = settings.As<Map>();
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

template <class T>
const T* memberAs(const Value& settings, const char* key) {
  const Value* v = member(settings, key);
  return v == nullptr ? nullptr : v->As<T>();
}

// 2^62 - 1 is the largest bound whose double value still fits an int64_t.
constexpr int64_t kMaxBackoffExponent = 62;

}  // namespace

bool AllowRetry(const Value& retry, int64_t n) {
  if (n == 0) return true;
  const bool* retryable = memberAs<bool>(retry, "retryable");
  const int64_t* maxAttempts = memberAs<int64_t>(retry, "maxAttempts");
  return retryable != nullptr && *retryable && maxAttempts != nullptr && *maxAttempts >= n;
}

int64_t GetBackoffTime(const Value& backoff, int64_t n,
                       const std::function<int64_t(int64_t bound)>& randomBelow) {
  const std::string* policy = memberAs<std::string>(backoff, "policy");
  const int64_t* period = memberAs<int64_t>(backoff, "period");
  if (policy == nullptr || *policy == "no" || period == nullptr || *period == 0) return 0;

  // The bound is computed in double precision on purpose, so the spread matches other
  // clients of the same service: from exponent 54 on the subtraction of 1 is lost and the
  // bound is 2^n itself. From 63 on that no longer fits an int64_t, so larger retry numbers
  // share the bound of 62.
  const int64_t exponent = std::min(std::max<int64_t>(n, 0), kMaxBackoffExponent);
  const auto bound = static_cast<int64_t>(std::pow(2.0, static_cast<double>(exponent)) - 1);
  const int64_t r = randomBelow(bound);
  int64_t seconds = 0;
  if (__builtin_mul_overflow(*period, r, &seconds)) {
    // r is never negative, so the product takes the period's sign.
    return *period > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return seconds;
}

bool Retryable(const Error* error) {
  if (error == nullptr) return false;
  const SDKError* sdk = error->Sdk();
  if (sdk == nullptr) return true;
  return sdk->StatusCode.has_value() && *sdk->StatusCode >= 500;
}

namespace {

// Whether waiting `seconds` and then trying again would reach the deadline.
bool pastDeadline(
    const std::function<std::optional<std::chrono::steady_clock::duration>()>& timeLeft,
    int64_t seconds) {
  if (!timeLeft) return false;
  std::optional<std::chrono::steady_clock::duration> left = timeLeft();
  if (!left) return false;
  return std::chrono::duration<double>(*left).count() <= static_cast<double>(std::max<int64_t>(seconds, 0));
}

}  // namespace

Result<Map> RunAttempts(
    const Value& retry, const Value& backoff, const std::function<Result<Map>()>& attempt,
    const std::function<void(int64_t seconds)>& sleep,
    const std::function<int64_t(int64_t bound)>& randomBelow,
    const std::function<std::optional<std::chrono::steady_clock::duration>()>& timeLeft,
    const RetryRule& rule) {
  std::optional<Result<Map>> last;
  for (int64_t n = 0; AllowRetry(retry, n); ++n) {
    if (n > 0) {
      int64_t seconds = GetBackoffTime(backoff, n, randomBelow);
      // Only a failure leads here: a success ends the loop below.
      if (rule.minWait) seconds = std::max(seconds, rule.minWait(last->error()));
      if (pastDeadline(timeLeft, seconds)) break;
      if (seconds > 0) sleep(seconds);
    }
    last.emplace(attempt());
    if (last->ok() || !rule.worthRetrying(last->error())) break;
    // Only reachable with maxAttempts at the int64_t limit; stop instead of overflowing.
    if (n == std::numeric_limits<int64_t>::max()) break;
  }
  return std::move(*last);
}

}  // namespace tg::client
