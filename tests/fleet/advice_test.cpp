/*
 * Tests Explain, which turns an Error into one log line: a service refusal gives its code and
 * service message, plus the request id when there is one, and a host that does not resolve gets a
 * region hint unless the host is the proxy's.
 */
#include "fleet/advice.h"

#include <gtest/gtest.h>

#include "client/sdk_error.h"

namespace tg::fleet {
namespace {

// Builds a 403 SDK error in which an absent message or request id reads <nil> in the raw message,
// then sets ServiceMessage and RequestId directly; the expected lines show the service message,
// not the raw one.
Error refusal(const std::string& code, std::optional<std::string> message,
              std::optional<std::string> requestId) {
  auto sdk = client::NewSDKError(Map{{"code", code},
                                     {"message", "code: 403, " + message.value_or("<nil>") +
                                                     " request id: " + requestId.value_or("<nil>")},
                                     {"data", Map{{"statusCode", int64_t{403}}}}});
  sdk->ServiceMessage = message.value_or("<nil>");
  sdk->RequestId = requestId;
  return client::AsError(sdk);
}

TEST(Explain, OneLineWithTheServiceMessageRequestIdAndHint) {
  struct Case {
    Error error;
    std::string line;
  } cases[] = {
      {refusal("Some.Code", "User not authorized", "R-1"), "Some.Code: User not authorized [request id R-1]"},
      {refusal("Some.Code", "x", std::nullopt), "Some.Code: x"},
      {Error("Post \"https://swas.bad-region.aliyuncs.com/\": dial tcp: lookup "
             "swas.bad-region.aliyuncs.com: no such host",
             FailureKind::kHostNotResolved),
       "Post \"https://swas.bad-region.aliyuncs.com/\": dial tcp: lookup "
       "swas.bad-region.aliyuncs.com: no such host (is the region id right?)"},
      // A proxy's name is not the region's.
      {Error("Post \"https://h/\": proxyconnect tcp: dial tcp: lookup proxy.lan: no such host",
             FailureKind::kProxyNotResolved),
       "Post \"https://h/\": proxyconnect tcp: dial tcp: lookup proxy.lan: no such host"},
  };
  for (const Case& c : cases) EXPECT_EQ(Explain(c.error), c.line);
}

}  // namespace
}  // namespace tg::fleet
