#include "config/amount.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tg::config {
namespace {

struct UnitSize {
  std::string_view name;
  int64_t size;
};

// SI and IEC only; lower-case "gb" or "g" are refused rather than guessed at, since "Gb"
// is often bits. "kB" is the SI symbol proper, so it is taken beside the common "KB".
constexpr UnitSize kUnits[] = {
    {"B", 1},
    {"KB", 1000},
    {"kB", 1000},
    {"MB", 1000LL * 1000},
    {"GB", 1000LL * 1000 * 1000},
    {"TB", 1000LL * 1000 * 1000 * 1000},
    {"KiB", 1LL << 10},
    {"MiB", 1LL << 20},
    {"GiB", 1LL << 30},
    {"TiB", 1LL << 40},
};

// Enough to write any byte count of a real package; more only hides a typo.
constexpr size_t kMaxDecimals = 9;
constexpr int64_t kPercentScale = 1'000'000'000;  // 10^kMaxDecimals

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, then optionally "." and at least one digit: no sign, no exponent, no "1." or ".5".
size_t numberLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == 0) return 0;
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && isDigit(text[j])) ++j;
    if (j == i + 1) return 0;
    i = j;
  }
  return i;
}

Error problem(std::string text) { return Error(std::move(text)); }

Error unknownUnit(std::string_view unit) {
  return problem("unknown unit \"" + std::string(unit) +
                 "\" (use B, KB, MB, GB, TB, KiB, MiB, GiB, TiB or %)");
}

// number * size, rounded down, exactly: the fraction is scaled as an integer so "1.1 TB"
// is 1100000000000 bytes and not one byte less.
Result<int64_t> scale(std::string_view number, int64_t size) {
  const size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
  if (fraction.size() > kMaxDecimals) {
    return problem("at most " + std::to_string(kMaxDecimals) + " decimals");
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  if (whole.size() > 19) return problem("too large for a 64-bit byte count");
  __int128 w = 0;
  for (char c : whole) w = w * 10 + (c - '0');
  __int128 f = 0, denominator = 1;
  for (char c : fraction) {
    f = f * 10 + (c - '0');
    denominator *= 10;
  }
  const __int128 bytes = w * size + f * size / denominator;
  if (bytes > kMax) return problem("too large for a 64-bit byte count");
  return static_cast<int64_t>(bytes);
}

}  // namespace

int64_t Amount::Resolve(int64_t total) const {
  if (unit == Unit::Bytes) return bytes;
  if (total <= 0) return 0;
  // percent came from at most kMaxDecimals decimals, so scaling it back to an integer
  // recovers the written value exactly; in binary floating point 33.3% of 1000 is 332.99...
  const auto scaled = static_cast<__int128>(std::llround(percent * kPercentScale));
  return static_cast<int64_t>(static_cast<__int128>(total) * scaled / (100 * kPercentScale));
}

Result<Amount> ParseAmount(std::string_view text) {
  if (text.empty()) return problem("empty; write bytes, a size such as \"10 GiB\" or \"5%\"");
  if (text.front() == '-') return problem("must be more than 0");
  const size_t n = numberLength(text);
  if (n == 0) {
    return problem("not a number; write bytes, a size such as \"10 GiB\" or \"5%\"");
  }
  std::string_view number = text.substr(0, n);
  std::string_view rest = text.substr(n);
  const bool spaced = !rest.empty() && rest.front() == ' ';
  if (spaced) rest.remove_prefix(1);
  if (spaced && rest.empty()) return problem("a space must be followed by a unit");
  if (rest.find_first_of(" \t\r\n") != std::string_view::npos) {
    return problem("at most one space, between the number and the unit");
  }

  Amount amount{.text = std::string(text)};
  if (rest == "%") {
    if (const size_t dot = number.find('.');
        dot != std::string_view::npos && number.size() - dot - 1 > kMaxDecimals) {
      return problem("at most " + std::to_string(kMaxDecimals) + " decimals");
    }
    double percent = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent);
    if (ec != std::errc() || end != number.data() + number.size() || !(percent > 0)) {
      return problem("must be more than 0%");
    }
    if (percent > 100) return problem("a percentage cannot be more than 100%");
    amount.unit = Amount::Unit::Percent;
    amount.percent = percent;
    return amount;
  }

  int64_t size = 0;
  if (rest.empty()) {
    if (number.find('.') != std::string_view::npos) {
      return problem("a number of bytes must be whole; add a unit such as GiB");
    }
    size = 1;
  } else {
    for (const UnitSize& u : kUnits) {
      if (rest == u.name) size = u.size;
    }
    if (size == 0) return unknownUnit(rest);
  }
  Result<int64_t> bytes = scale(number, size);
  if (!bytes.ok()) return bytes.error();
  if (*bytes <= 0) return problem("must be more than 0");
  amount.bytes = *bytes;
  return amount;
}

Result<Amount> AmountFromInteger(int64_t bytes) {
  if (bytes <= 0) return problem("must be more than 0");
  return Amount{.bytes = bytes, .text = std::to_string(bytes)};
}

std::string FormatBytes(int64_t bytes) {
  static constexpr std::string_view kNames[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const bool negative = bytes < 0;
  // Unsigned, so the most negative value has a magnitude too.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(bytes) : bytes;
  size_t unit = 0;
  while (unit + 1 < std::size(kNames) && magnitude >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
  const uint64_t size = uint64_t{1} << (10 * unit);
  const unsigned __int128 tenths = static_cast<unsigned __int128>(magnitude) * 10 / size;
  std::string text = negative ? "-" : "";
  text += std::to_string(static_cast<uint64_t>(tenths / 10));
  if (tenths % 10 != 0) {
    text += '.';
    text += std::to_string(static_cast<unsigned>(tenths % 10));
  }
  text += " ";
  text += kNames[unit];
  return text;
}

}  // namespace tg::config
