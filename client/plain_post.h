// An unsigned HTTPS POST of a JSON body, for notifications: the same exchange as API calls,
// so proxies, certificate checks, the pool and the deadlines in force all apply. The URL is
// treated as the credential a chat robot's hook URL is.
//
//   client::DeadlineScope own(std::chrono::steady_clock::now() + 10s);
//   Result<client::HttpAnswer> a = client::PostJson("https://hooks.example/T0/B1/xyz", R"({"text":"hi"})");
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/url.h"

namespace tg::client {

// Whatever the server answered: chat services say in the body whether they took a message.
struct HttpAnswer {
  int64_t status = 0;
  std::string body;
};

// Any answer, whatever its status, once it has arrived whole; an error when none did.
// Texts never hold the URL's path or query, where hook tokens live, nor a redirect's:
// URLs show as MaskUrl gives them. A redirect to another host is not followed.
Result<HttpAnswer> PostJson(const std::string& url, const std::string& body);

inline std::string MaskUrl(const std::string& url) { return MaskedUrl(url); }

}  // namespace tg::client
