/*
 * Builds the single runtime map a call reads. Each text or integer setting takes the per-call
 * option when it is set, else the client's value, else an empty text or 0. Retry and back-off
 * settings come only from the options, with the constants here filling any gaps. DefaultString and
 * DefaultNumber pick between two optionals, and the two helpers below turn that pick into a Value.
 */
#include "client/runtime.h"

#include <string>

namespace tg::client {
namespace {

// With retries switched on but no count given, AllowRetry admits retry numbers 1 to 3, so a call
// makes up to four attempts.
constexpr int64_t kDefaultMaxAttempts = 3;
constexpr int64_t kDefaultBackoffPeriod = 1;  // seconds
constexpr const char* kDefaultBackoffPolicy = "no";

// When both sides are unset this gives an empty text rather than an absent value, so every key of
// the map is always present.
Value text(const OptString& value, const OptString& fallback) {
  return DefaultString(value, fallback).value_or(std::string());
}

Value integer(const OptInt& value, const OptInt& fallback) {
  return DefaultNumber(value, fallback).value_or(0);
}

}  // namespace

OptString DefaultString(const OptString& value, const OptString& fallback) {
  return value ? value : fallback;
}

OptInt DefaultNumber(const OptInt& value, const OptInt& fallback) {
  return value ? value : fallback;
}

Map BuildRuntimeMap(const RuntimeOptions& options, const Client& client) {
  return Map{
      {"key", text(options.Key, client.Key)},
      {"cert", text(options.Cert, client.Cert)},
      {"ca", text(options.Ca, client.Ca)},
      {"readTimeout", integer(options.ReadTimeout, client.ReadTimeout)},
      {"connectTimeout", integer(options.ConnectTimeout, client.ConnectTimeout)},
      {"httpProxy", text(options.HttpProxy, client.HttpProxy)},
      {"httpsProxy", text(options.HttpsProxy, client.HttpsProxy)},
      {"noProxy", text(options.NoProxy, client.NoProxy)},
      {"socks5Proxy", text(options.Socks5Proxy, client.Socks5Proxy)},
      {"socks5NetWork", text(options.Socks5NetWork, client.Socks5NetWork)},
      {"maxIdleConns", integer(options.MaxIdleConns, client.MaxIdleConns)},
      // Retry and back-off settings exist only per call.
      {"retry", Map{{"retryable", options.Autoretry.value_or(false)},
                    {"maxAttempts", options.MaxAttempts.value_or(kDefaultMaxAttempts)}}},
      {"backoff",
       Map{{"policy", options.BackoffPolicy.value_or(kDefaultBackoffPolicy)},
           {"period", options.BackoffPeriod.value_or(kDefaultBackoffPeriod)}}},
      {"ignoreSSL", options.IgnoreSSL.value_or(false)},
  };
}

}  // namespace tg::client
