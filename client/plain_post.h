// An unsigned HTTPS POST of a JSON body, for notifications: the same exchange as API calls,
// so proxies, certificate checks, the pool and the deadlines in force all apply.
//
//   client::DeadlineScope own(std::chrono::steady_clock::now() + 10s);
//   Status s = client::PostJson("https://hooks.example/T0/B1/xyz", R"({"text":"hi"})");
#pragma once

#include <string>

#include "common/result.h"

namespace tg::client {

// Success is any 2xx answer. Texts never hold the URL's path or query, where hook tokens
// live: the URL shows as MaskUrl gives it.
Status PostJson(const std::string& url, const std::string& body);

// "https://host[:port]/..." with everything after the authority replaced by "...", and
// any user information dropped.
std::string MaskUrl(const std::string& url);

}  // namespace tg::client
