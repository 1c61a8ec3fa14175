// The runtime map: the one set of runtime settings of a call, read by every attempt and
// by the HTTP exchange. Per-call options win when set (even to "" or 0), then the
// client's own settings, then the built-in defaults.
//
//   Map runtime = BuildRuntimeMap(options, client);
//   std::get<int64_t>(runtime["readTimeout"].v);   // options', else client's, else 0
#pragma once

#include "client/client.h"
#include "client/models.h"
#include "common/value.h"

namespace tg::client {

// The first argument unless it is unset, else the second; "" is not unset.
OptString DefaultString(const OptString& value, const OptString& fallback);
// The first argument unless it is unset, else the second; 0 is not unset.
OptInt DefaultNumber(const OptInt& value, const OptInt& fallback);

// Always carries every key: "key", "cert", "ca", "readTimeout", "connectTimeout",
// "httpProxy", "httpsProxy", "noProxy", "socks5Proxy", "socks5NetWork", "maxIdleConns",
// "retry" {"retryable", "maxAttempts"}, "backoff" {"policy", "period"} and "ignoreSSL".
// Integers are int64_t. The local address and keep-alive are accepted on the options
// but never applied on this route, so they are left out.
Map BuildRuntimeMap(const RuntimeOptions& options, const Client& client);

}  // namespace tg::client
