// The proxy choice of an exchange: the bypass list, the proxy for the request's protocol
// from the runtime settings or the environment, and a proxy text read into what libcurl
// is told. Pure functions of their arguments, so tests call them one at a time.
//
//   Result<std::optional<ProxySetting>> p = getHttpProxy("https", host, runtime, env);
//   if (p.ok() && *p) ... (*p)->Url, (*p)->User ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/env_snapshot.h"
#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

// A proxy as libcurl is told about it. Credentials stay apart from Url so they never
// reach a log line or an error text.
struct ProxySetting {
  std::string Url;  // scheme://host:port with the scheme libcurl understands
  std::string Scheme;  // "http", "https" or "socks5h"
  std::string Host;  // as in the URL (IPv6 in brackets)
  int64_t Port = 0;
  OptString User;
  OptString Password;
};

// The bypass list; protocol is accepted for symmetry with getHttpProxy and not used.
std::vector<std::string> getNoProxy(const std::string& protocol, const RuntimeObject& runtime,
                                    const EnvSnapshot& env);

// Parses a proxy text; the error is the URL parser's message, with any password masked.
Result<ProxySetting> parseProxyUrl(const std::string& text);

Result<std::optional<ProxySetting>> getHttpProxy(const std::string& protocol,
                                                 const std::string& host,
                                                 const RuntimeObject& runtime,
                                                 const EnvSnapshot& env);

// Replaces a password in the user-info part of a URL-like text with "xxxxx", whatever
// characters it holds.
std::string maskUrlPassword(std::string_view text);

}  // namespace tg::transport
