// The records that cross the HTTP exchange: the signed Request going out, the Response
// coming back, and the typed view of one exchange's runtime settings. Records only: the
// exchange itself is in exchange.h.
//
//   Request request{.Protocol = "https", .Method = "POST", .Pathname = "/",
//                   .Headers = {{"host", "ecs.example.com"}}};
//   // a Response: StatusCode, lower-case Headers, and a Body read once by ReadAll()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

struct Request {
  OptString Protocol;
  OptInt Port;
  OptString Method;
  OptString Pathname;
  OptString Domain;
  StringMap Headers;
  StringMap Query;
  // Held whole in memory: it is hashed for the signature before it is sent.
  std::optional<std::string> Body;
};

struct Response {
  StreamPtr Body;
  OptInt StatusCode;
  // Lower-case names to the first value the response carried for each.
  StringMap Headers;
};

// Typed view of the runtime map's transport keys.
struct RuntimeObject {
  OptBool IgnoreSSL;
  OptInt ReadTimeout;
  OptInt ConnectTimeout;
  OptString LocalAddr;
  OptString HttpProxy;
  OptString HttpsProxy;
  OptString NoProxy;
  OptInt MaxIdleConns;
  OptString Key;
  OptString Cert;
  OptString CA;
  OptString Socks5Proxy;
  OptString Socks5NetWork;
};

}  // namespace tg::transport
