// UTF-8 decoding shared by the value helpers and the JSON reader and writer.
//
//   size_t n = ValidUtf8Length(p, end);   // 0: the byte at p is not part of a valid sequence
#pragma once

#include <cstddef>
#include <cstdint>

namespace tg::internal {

// The bytes U+FFFD takes in UTF-8.
inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at p (1 to 4), or 0 when the byte at p
// does not start one. Overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF
// are not well formed. Callers replace a rejected byte by one U+FFFD and go on with the next
// byte, so a truncated sequence yields one U+FFFD per byte.
inline size_t ValidUtf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Decodes the well-formed sequence at p into cp and returns its length; 0 (cp untouched)
// when the byte at p does not start one.
inline size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
  const size_t n = ValidUtf8Length(p, end);
  switch (n) {
    case 1: cp = p[0]; break;
    case 2: cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu); break;
    case 3: cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu); break;
    case 4:
      cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      break;
  }
  return n;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
template <class String>
inline void AppendUtf8(String& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tg::internal
