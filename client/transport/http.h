// The records that cross the HTTP exchange: the signed Request going out, the Response
// coming back, and the typed settings of one exchange.
//
//   Result<Response> r = DoRequest(request, runtime);   // runtime: the call's runtime map
//   if (r.ok()) Result<std::string> body = r->Body->ReadAll();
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

RuntimeObject NewRuntimeObject(const Map& runtime);

// Sends one request and returns the response, whatever its status. Errors are the
// exchange's own (method, quoted URL, cause), never an SDKError.
Result<Response> DoRequest(Request& request, const Map& runtime);

}  // namespace tg::transport
