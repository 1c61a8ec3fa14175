#include "common/lenient.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/text.h"

namespace tg {
namespace {

// Integer text: an optional sign of its own, then digits in the given base, nothing else.
std::optional<int64_t> parseInteger(std::string_view t, int base) {
  const IntReading n = ReadInt64(t, base);
  if (!n.ok()) return std::nullopt;
  return n.value;
}

// Digits with single underscores between them; returns the digits alone, or nothing when
// the run is malformed. Stops at the first character that is neither.
size_t scanDigits(std::string_view t, size_t i, bool hex, std::string& out, bool& bad) {
  auto digit = [hex](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  while (i < t.size() && (digit(t[i]) || t[i] == '_')) {
    if (t[i] == '_' && (i == 0 || !digit(t[i - 1]) || i + 1 >= t.size() || !digit(t[i + 1]))) {
      bad = true;
    }
    if (t[i] != '_') out += t[i];
    ++i;
  }
  return i;
}

// Floating-point text consumed whole: decimal or 0x-hexadecimal (binary exponent
// required), underscores between digits, inf/infinity/nan in any case. strtod alone would
// accept leading spaces and partial input, so the shape is checked here first.
std::optional<double> parseFloat(std::string_view t) {
  std::string clean;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
  std::string rest(t.substr(i));
  rest = ToLowerAscii(std::move(rest));
  if (rest == "inf" || rest == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();

  bool hex = false;
  if (t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool bad = false;
  size_t mantissaDigits = clean.size();
  i = scanDigits(t, i, hex, clean, bad);
  if (i < t.size() && t[i] == '.') {
    clean += '.';
    i = scanDigits(t, i + 1, hex, clean, bad);
    mantissaDigits += 1;  // the point itself
  }
  if (bad || clean.size() == mantissaDigits) return std::nullopt;  // no digit at all

  const char expLetter = hex ? 'p' : 'e';
  if (i < t.size() && ToLowerAscii(t[i]) == expLetter) {
    clean += expLetter;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    const size_t before = clean.size();
    i = scanDigits(t, i, false, clean, bad);
    if (bad || clean.size() == before) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  // strtod follows the C locale for the decimal point, which is what we want here.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return v;  // overflow gives ±HUGE_VAL (infinity), underflow 0
}

// A reading together with the side it fell off the 64-bit range, if it did: the threshold
// folds both sides into the most negative integer, the remainder must not.
struct Reading {
  int64_t value = 0;
  int overflow = 0;  // -1 below the range, +1 above it
};

Reading truncateToInt64(double v) {
  if (std::isnan(v)) return {};
  // 2^63 is exact in double; anything at or beyond either end is out of range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return {std::numeric_limits<int64_t>::min(), +1};
  if (v < -kLimit) return {std::numeric_limits<int64_t>::min(), -1};
  return {static_cast<int64_t>(std::trunc(v)), 0};
}

Reading readText(std::string_view text) {
  std::string_view t = text;
  bool negate = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negate = t[0] == '-';
    t.remove_prefix(1);
  }
  auto signedResult = [negate](int64_t v) -> Reading {
    if (!negate) return {v, 0};
    // Negating the most negative value wraps, as two's complement arithmetic does; the
    // amount it stood for is 2^63, one above the range.
    if (v == std::numeric_limits<int64_t>::min()) return {v, +1};
    return {-v, 0};
  };
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (auto v = parseInteger(t.substr(2), 16)) return signedResult(*v);
  }
  if (auto v = parseInteger(t, 10)) return signedResult(*v);
  if (auto f = parseFloat(text)) return truncateToInt64(*f);
  return {};
}

Reading readValue(const Value& value) {
  if (const auto* s = value.As<std::string>()) return readText(*s);
  if (const auto* n = value.As<NumberText>()) return readText(n->text);
  if (const auto* b = value.As<bool>()) return {*b ? 1 : 0, 0};
  if (const auto* i = value.As<int64_t>()) return {*i, 0};
  return {};  // absent, map, list and anything else
}

}  // namespace

int64_t LenientInt(const Value& value) { return readValue(value).value; }

int64_t LenientIntText(std::string_view text) { return readText(text).value; }

int64_t LenientRemainder(const Value& value) {
  if (value.As<bool>() != nullptr) return 0;
  const Reading r = readValue(value);
  // A huge positive amount must never look like an exhausted package; genuinely negative
  // ones, however large, still count as used up.
  return r.overflow > 0 ? std::numeric_limits<int64_t>::max() : r.value;
}

}  // namespace tg
