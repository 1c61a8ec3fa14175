// Percent-encoding with the RFC 3986 unreserved set and upper-case hexadecimal, shared by
// the signer (canonical query, form bodies) and the exchange (the URL's query string); and
// base64, for JSON bytes and chat robots' signatures.
//
//   std::string out;
//   AppendPercentEncoded(out, "a b*", "+");   // out == "a+b%2A"
#pragma once

#include <string>
#include <string_view>

namespace tg {

// Appends value with A-Z a-z 0-9 - _ . ~ as they are, a space as `space`, and every other
// byte as %XX.
void AppendPercentEncoded(std::string& out, std::string_view value, std::string_view space);

// Appends data in the standard base64 alphabet, padded with "=".
void AppendBase64(std::string& out, std::string_view data);

}  // namespace tg
