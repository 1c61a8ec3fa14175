/*
 * Prints, repairs and converts Values. PrintForm recurses over the variant, and ToValidUtf8 copies
 * ASCII runs and checks each other byte with ValidUtf8Length. Both number conversions judge syntax
 * before range and report through numberError in one shape.
 */
#include "common/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "common/utf8_internal.h"

namespace tg {
namespace {

void appendPrintForm(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, NumberText>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += x.data;
        } else if constexpr (std::is_same_v<T, List>) {
          // List{1, "a", Value()} prints as "[1 a <nil>]": items are separated by single spaces
          // and text is unquoted.
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            appendPrintForm(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          // Map{{"b", 1}, {"a", true}} prints as "map[a:true b:1]".
          out += "map[";
          bool first = true;
          for (const auto& [k, v] : x) {  // std::map orders std::string keys bytewise
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            appendPrintForm(out, v);
          }
          out += ']';
        } else {
          static_assert(std::is_same_v<T, StreamPtr>);
          // A null stream pointer prints like the absent value.
          out += x ? "<stream>" : "<nil>";
        }
      },
      value.v);
}

// Every number error reads "op: parsing "text": reason", so a log filter on the reason
// ("invalid syntax", "value out of range") catches each conversion alike.
Error numberError(const char* op, const std::string& text, const char* why) {
  return Error(std::string(op) + ": parsing \"" + text + "\": " + why);
}

}  // namespace

std::string PrintForm(const Value& value) {
  std::string out;
  appendPrintForm(out, value);
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string out;
  out.reserve(text.size());
  while (p < end) {
    // ASCII bytes are always valid, so each run of them is copied at once.
    const auto* run = p;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    // An "A" followed by a lone 0xC3 byte at the end gives "A" and one U+FFFD, because the lead
    // byte has no continuation byte.
    if (size_t n = internal::ValidUtf8Length(p, end)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += internal::kReplacementUtf8;
      ++p;
    }
  }
  return out;
}

Result<int64_t> NumberText::ToInt64() const {
  const IntReading n = ReadInt64(text);
  // Out of range is tested first because it is not ok either: "9223372036854775808" reads as out
  // of range, while "1.5" reads as invalid syntax.
  if (n.error == std::errc::result_out_of_range) {
    return numberError("ToInt64", text, "value out of range");
  }
  if (!n.ok()) return numberError("ToInt64", text, "invalid syntax");
  return n.value;
}

std::optional<int64_t> WholeNumber(const Value& value) {
  if (const int64_t* i = value.As<int64_t>()) return *i;
  if (const NumberText* n = value.As<NumberText>()) {
    // Number text such as "1.0" or "1e3" fails ToInt64, so it is no whole number.
    if (Result<int64_t> v = n->ToInt64(); v.ok()) return *v;
  }
  return std::nullopt;
}

// A decimal literal: optional sign, digits with at most one point (at least one digit),
// optional exponent. Magnitudes beyond the double range are an error; those below it read as 0.
Result<double> NumberText::ToFloat64() const {
  std::string_view s = text;
  // std::from_chars takes no "+", so one is dropped here; a "-" after it is refused below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) ++digits;
    else if (s[i] == '.' && !point) point = true;
    else break;
  }
  // "." has no digit and "1e" has no exponent digit, so both fail.
  bool ok = digits > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) ++expDigits;
    ok = expDigits > 0;
  }
  // The last test rejects "+-1": the text was shortened by the "+" and still starts with "-".
  if (!ok || i != s.size() || (s.size() != text.size() && !s.empty() && s[0] == '-')) {
    return numberError("ToFloat64", text, "invalid syntax");
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // strtod gives infinity for "1e400", which is an error. For "1e-400" it does not, and the result
  // is 0, or -0.0 for "-1e-400".
  if (ec == std::errc::result_out_of_range) {
    // strtod tells the two ends apart: an infinity for overflow, (nearly) 0 for underflow.
    if (std::isinf(std::strtod(std::string(s).c_str(), nullptr))) {
      return numberError("ToFloat64", text, "value out of range");
    }
    // s cannot be empty here, because at least one digit was required.
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return numberError("ToFloat64", text, "invalid syntax");
  }
  return v;
}

}  // namespace tg
