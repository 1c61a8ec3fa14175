#include "common/escape.h"

#include <array>

#include "common/text.h"

namespace tg {
namespace {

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
      const char escaped[3] = {'%', kUpperHexDigits[b >> 4], kUpperHexDigits[b & 0x0F]};
      out.append(escaped, 3);
    }
  }
}

}  // namespace tg
