/*
 * Appends text percent-encoded byte by byte against a 256-entry table of unreserved bytes, or as
 * base64, three bytes to four characters, with '=' padding for a short tail.
 */
#include "common/escape.h"

#include <array>
#include <cstdint>

#include "common/text.h"

namespace tg {
namespace {

// Built at compile time; any byte left false here is escaped, including every byte from 0x80 up.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['_'] = t['.'] = t['~'] = true;
  return t;
}();

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view value, std::string_view space) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (kUnreserved[b]) {
      out.push_back(ch);
    } else if (b == ' ') {
      out.append(space);
    } else {
      // The high nibble comes first, then the low one, so byte 0x2A becomes %2A.
      const char escaped[3] = {'%', kUpperHexDigits[b >> 4], kUpperHexDigits[b & 0x0F]};
      out.append(escaped, 3);
    }
  }
}

void AppendBase64(std::string& out, std::string_view data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (; n >= 3; n -= 3, p += 3) {
    uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes give two or three characters plus padding to four, so 'M' alone
  // yields TQ==.
  if (n) {
    uint32_t v = uint32_t{p[0]} << 16 | (n == 2 ? uint32_t{p[1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace tg
