// Fuzz target for the lenient integer conversion of the remainder and the threshold.
//
// The input is the text to convert. Every text is checked against a reference reading
// written here from the conversion's rules, not from its code: sign, 0x-hexadecimal and
// decimal integers first, then a floating-point reading that must consume the whole text.
// The reference works out the exact outcome (a number in range, or beyond it on the
// positive or negative side) so that both readings can be checked from it:
//   - LenientIntText gives the number, 0 for nonsense, and the most negative integer for
//     anything beyond the range on either side;
//   - LenientRemainder gives the same, except that a positive amount beyond the range is
//     the largest integer (a bogus remainder must never look exhausted);
//   - LenientInt and LenientRemainder read a string and a number text of the same
//     characters alike, and booleans, absent values, maps and lists as the rules say.
// Texts whose underscores sit anywhere but between two digits are left to the code: the
// rules only say that underscores between digits are accepted.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/lenient.h"
#include "common/value.h"
#include "fuzz_support.h"

namespace {

using tg::fuzz::Fail;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// What a text stands for: a value in range, or a value beyond it on one side.
struct Outcome {
  enum Kind { kInRange, kAbove, kBelow } kind = kInRange;
  int64_t value = 0;
};

Outcome inRange(int64_t v) { return {Outcome::kInRange, v}; }

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDec(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// An integer with an optional sign of its own, exactly; as a magnitude and a sign, so the
// caller can tell whether it fits after its own negation.
struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;
};

std::optional<Integer> readInteger(std::string_view t, bool hex) {
  Integer r;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    r.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (hex ? !isHex(c) : !isDec(c)) return std::nullopt;
    // Anything past 2^64 is out of range whatever its sign; stop growing there.
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    r.magnitude = std::min(cap, r.magnitude * (hex ? 16 : 10) + hexValue(c));
  }
  return r;
}

// Whether the integer fits the signed 64-bit range, as the rules require of steps 2 and 3.
bool fits(const Integer& i) {
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  return i.negative ? i.magnitude <= limit : i.magnitude < limit;
}

// "Underscores are allowed between digits": true when every underscore has a digit of the
// text's base on both sides. Anything else the rules do not settle.
bool underscoresSettled(std::string_view t, bool hex) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '_') continue;
    if (i == 0 || i + 1 == t.size()) return false;
    auto digit = [hex](char c) { return hex ? isHex(c) : isDec(c); };
    if (!digit(t[i - 1]) || !digit(t[i + 1])) return false;
  }
  return true;
}

bool equalsFolded(std::string_view t, std::string_view lower) {
  if (t.size() != lower.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != lower[i]) return false;
  }
  return true;
}

// Step 4: the whole text as a float, or nothing. Returns an empty optional when the text
// does not read; sets unsettled when the rules leave the reading open.
std::optional<double> readFloat(std::string_view t, bool& unsettled) {
  std::string_view body = t;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equalsFolded(body, "inf") || equalsFolded(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equalsFolded(body, "nan")) return std::nan("");

  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string_view rest = hex ? body.substr(2) : body;
  if (!underscoresSettled(rest, hex)) {
    unsettled = true;
    return std::nullopt;
  }
  // Mantissa: digits with at most one point, at least one digit.
  std::string clean = negative ? "-" : "";
  if (hex) clean += "0x";
  size_t i = 0;
  int digits = 0;
  bool point = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') continue;
    if (hex ? isHex(c) : isDec(c)) {
      ++digits;
      clean += c;
    } else if (c == '.' && !point) {
      point = true;
      clean += c;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  const char expLetter = hex ? 'p' : 'e';
  if (i < rest.size() && (rest[i] | 0x20) == expLetter) {
    clean += expLetter;
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) clean += rest[i++];
    int expDigits = 0;
    for (; i < rest.size() && (isDec(rest[i]) || rest[i] == '_'); ++i) {
      if (rest[i] == '_') continue;
      ++expDigits;
      clean += rest[i];
    }
    if (expDigits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // The grammar is settled above; strtod only does the correctly rounded arithmetic.
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) Fail("reference could not read its own text " + clean);
  return v;
}

// The reference reading of the text rules; nothing when the rules leave it open.
std::optional<Outcome> reference(std::string_view text) {
  std::string_view t = text;
  bool negate = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negate = t[0] == '-';
    t.remove_prefix(1);
  }
  auto signedOutcome = [negate](const Integer& i) {
    // The value of the text, its signs multiplied out: -(-2^63) is 2^63, above the range.
    const bool negative = i.negative != negate;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    if (!negative && i.magnitude >= limit) return Outcome{Outcome::kAbove, 0};
    if (negative && i.magnitude == limit) return inRange(kMin);
    const auto m = static_cast<int64_t>(i.magnitude);
    return inRange(negative ? -m : m);
  };
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (auto i = readInteger(t.substr(2), true); i && fits(*i)) return signedOutcome(*i);
  }
  if (auto i = readInteger(t, false); i && fits(*i)) return signedOutcome(*i);

  bool unsettled = false;
  const std::optional<double> f = readFloat(text, unsettled);
  if (unsettled) return std::nullopt;
  if (!f || std::isnan(*f)) return inRange(0);
  const double whole = std::trunc(*f);
  if (whole >= 9223372036854775808.0) return Outcome{Outcome::kAbove, 0};
  if (whole < -9223372036854775808.0) return Outcome{Outcome::kBelow, 0};
  return inRange(static_cast<int64_t>(whole));
}

std::string show(int64_t v) { return std::to_string(v); }

void check(const char* what, int64_t got, int64_t want) {
  if (got != want) Fail(std::string(what) + " gave " + show(got) + ", expected " + show(want));
}

// The kinds that are not text: booleans, absent values, maps and lists.
bool checkOtherKinds() {
  using tg::LenientInt;
  using tg::LenientRemainder;
  check("LenientInt(true)", LenientInt(tg::Value(true)), 1);
  check("LenientInt(false)", LenientInt(tg::Value(false)), 0);
  check("LenientRemainder(true)", LenientRemainder(tg::Value(true)), 0);
  check("LenientInt(absent)", LenientInt(tg::Value()), 0);
  check("LenientRemainder(absent)", LenientRemainder(tg::Value()), 0);
  check("LenientInt(map)", LenientInt(tg::Value(tg::Map{{"a", "1"}})), 0);
  check("LenientRemainder(list)", LenientRemainder(tg::Value(tg::List{"5"})), 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(tg::fuzz::Begin("lenient_fuzz", 200, data, size));
  using tg::LenientInt;
  using tg::LenientIntText;
  using tg::LenientRemainder;

  const int64_t threshold = LenientIntText(text);
  check("a second reading", LenientIntText(text), threshold);
  check("LenientInt of the string", LenientInt(tg::Value(text)), threshold);
  check("LenientInt of the number text", LenientInt(tg::Value(tg::NumberText{text})), threshold);
  const int64_t remainder = LenientRemainder(tg::Value(text));
  check("LenientRemainder of the number text",
        LenientRemainder(tg::Value(tg::NumberText{text})), remainder);

  if (std::optional<Outcome> want = reference(text)) {
    switch (want->kind) {
      case Outcome::kInRange:
        check("LenientIntText", threshold, want->value);
        check("LenientRemainder", remainder, want->value);
        break;
      case Outcome::kAbove:
        check("LenientIntText (above the range)", threshold, kMin);
        check("LenientRemainder (above the range)", remainder, kMax);
        break;
      case Outcome::kBelow:
        check("LenientIntText (below the range)", threshold, kMin);
        check("LenientRemainder (below the range)", remainder, kMin);
        break;
    }
  } else if (remainder != threshold && !(threshold == kMin && remainder == kMax)) {
    Fail("remainder " + show(remainder) + " and threshold " + show(threshold) +
         " differ other than by the positive overflow");
  }

  static const bool otherKindsChecked = checkOtherKinds();
  (void)otherKindsChecked;
  return 0;
}
