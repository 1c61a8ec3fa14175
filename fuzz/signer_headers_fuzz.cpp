// Fuzz target for header canonicalisation in the request signer.
//
// Input layout: one header per line, "key:value"; a line without a colon is a header
// whose value is null.
//
// For every input it checks:
//   - the canonical text and signed names equal a straightforward model of the rules
//     (select host, content-type and x-acs-* by lower-cased key, trim values, group keys
//     that differ only in case, sort names and values byte-wise), built on the signer's
//     own lower-casing and trimming, which are checked separately:
//       * lower-casing maps A-Z to a-z, leaves other ASCII alone, keeps the number of
//         characters (one per invalid byte) and is idempotent;
//       * trimming removes only White_Space characters (listed here from the Unicode
//         property), from both ends, and leaves none at either end;
//   - the same map gives the same result twice, upper-casing the ASCII letters of the keys
//     changes nothing (when no two keys collide), and neither does padding the values with
//     spaces and tabs.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/signer_internal.h"
#include "common/value.h"
#include "fuzz_support.h"

namespace {

using tg::StringMap;
using tg::client::CanonicalHeaders;
using tg::fuzz::Fail;

// One character of UTF-8 at the start of s: its length, 0 when the bytes there are not
// a valid (shortest, non-surrogate, at most U+10FFFF) sequence.
size_t decodeOne(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters, each invalid byte counting as one.
size_t characters(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    const size_t n = decodeOne(s.substr(i), cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Unicode White_Space (PropList.txt).
bool isWhiteSpace(char32_t c) {
  static constexpr char32_t kList[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(std::begin(kList), std::end(kList), c) != std::end(kList);
}

// Whether s consists of whole White_Space characters only.
bool allWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t n = decodeOne(s, cp);
    if (n == 0 || !isWhiteSpace(cp)) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool startsWithWhiteSpace(std::string_view s) {
  char32_t cp;
  const size_t n = decodeOne(s, cp);
  return n != 0 && isWhiteSpace(cp);
}

bool endsWithWhiteSpace(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    char32_t cp;
    if (decodeOne(s.substr(s.size() - n), cp) == n && isWhiteSpace(cp)) return true;
  }
  return false;
}

void checkLower(const std::string& key) {
  const std::string lower = tg::client::unicodeToLower(key);
  if (tg::client::unicodeToLower(lower) != lower) Fail("lower-casing is not idempotent on " + key);
  if (characters(lower) != characters(key)) Fail("lower-casing changed the length of " + key);
  if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string ascii = key;
    for (char& c : ascii) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (lower != ascii) Fail("ASCII lower-casing of " + key + " gave " + lower);
  }
}

std::string checkedTrim(const std::string& value) {
  const std::string_view trimmed = tg::client::trimUnicodeSpace(value);
  const size_t at = trimmed.empty() ? value.size() : trimmed.data() - value.data();
  if (at > value.size() || at + trimmed.size() > value.size() ||
      value.compare(at, trimmed.size(), trimmed) != 0) {
    Fail("trimming did not return a part of the value");
  }
  if (!allWhiteSpace(std::string_view(value).substr(0, at)) ||
      !allWhiteSpace(std::string_view(value).substr(at + trimmed.size()))) {
    Fail("trimming removed something other than white space from \"" + value + "\"");
  }
  if (startsWithWhiteSpace(trimmed) || endsWithWhiteSpace(trimmed)) {
    Fail("trimming left white space at an end of \"" + value + "\"");
  }
  return std::string(trimmed);
}

CanonicalHeaders model(const StringMap& headers) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [key, value] : headers) {
    checkLower(key);
    const std::string name = tg::client::unicodeToLower(key);
    if (!name.starts_with("x-acs-") && name != "host" && name != "content-type") continue;
    groups[name].push_back(value ? checkedTrim(*value) : std::string());
  }
  CanonicalHeaders r;
  for (auto& [name, values] : groups) {
    std::sort(values.begin(), values.end());
    r.text += name + ":";
    for (size_t i = 0; i < values.size(); ++i) r.text += (i ? "," : "") + values[i];
    r.text += "\n";
    r.signedHeaders.push_back(name);
  }
  return r;
}

void expectSame(const CanonicalHeaders& got, const CanonicalHeaders& want, const char* what) {
  if (got.text != want.text || got.signedHeaders != want.signedHeaders) {
    Fail(std::string(what) + ":\n  got  " + got.text + "\n  want " + want.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tg::fuzz::Begin("signer_headers_fuzz", 300, data, size);
  StringMap headers;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers[std::string(line)] = std::nullopt;
    } else {
      headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
  }

  const CanonicalHeaders got = tg::client::getCanonicalHeaders(headers);
  expectSame(got, model(headers), "differs from the model");
  expectSame(tg::client::getCanonicalHeaders(headers), got, "a second run differs");

  StringMap upper;
  StringMap padded;
  for (const auto& [key, value] : headers) {
    std::string k = key;
    for (char& c : k) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    upper[k] = value;
    padded[key] = value ? std::optional<std::string>(" \t" + *value + "\t ") : std::nullopt;
  }
  if (upper.size() == headers.size()) {
    expectSame(tg::client::getCanonicalHeaders(upper), got, "upper-cased keys changed the result");
  }
  // A null value is the empty text, which padding turns into white space only.
  expectSame(tg::client::getCanonicalHeaders(padded), got, "padded values changed the result");
  return 0;
}
