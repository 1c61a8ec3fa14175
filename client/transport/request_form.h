// How a request is put on the wire: its query string and URL, the checks that keep a
// method or header from breaking the request framing, and the header lines in wire order.
//
//   std::string url = buildUrl("https", "ecs.example.com", "/", {{"Action", "Describe"}});
//   if (auto problem = checkHeader(name, value)) ... *problem is the error text
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace tg::transport {

// name=value pairs in byte order of names, form-escaped.
std::string buildQueryString(const StringMap& query);
std::string buildUrl(const std::string& protocol, const std::string& host,
                     const std::string& pathname, const StringMap& query);

bool isHttpToken(std::string_view text);
// Error text when a header would break the request framing, else nothing.
std::optional<std::string> checkHeader(std::string_view name, std::string_view value);

// The header lines to send, in wire order, each "Name: value".
std::vector<std::string> wireHeaders(const std::string& method, const StringMap& headers,
                                     const std::string& host, size_t bodyLength, bool hasBody,
                                     bool* sentAcceptEncoding);

}  // namespace tg::transport
