/*
 * Byte-wise helpers that use no locale. ReadInt64 judges the sign and digits itself, then has
 * std::from_chars convert only the digit run as an unsigned value, and applies the sign and the
 * range check last.
 */
#include "common/text.h"

#include <charconv>
#include <limits>

namespace tg {

std::string ToLowerAscii(std::string text) {
  for (char& c : text) c = ToLowerAscii(c);
  return text;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text) c = ToUpperAscii(c);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  // Text made only of bytes in the set, or empty text, gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

IntReading ReadInt64(std::string_view text, int base, IntForm form) {
  IntReading r;
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  const size_t digitsAt = i;
  while (i < text.size() && (base == 16 ? IsHexDigit(text[i]) : IsDigit(text[i]))) ++i;
  // Text with no digits, such as "" or "-", is a syntax error. So is "12x" in the whole form,
  // while the leading form reads 12 with length 2.
  if (i == digitsAt || (form == IntForm::kWhole && i != text.size())) return r;

  // The magnitude is read unsigned so that the most negative value, whose magnitude is one
  // past the largest positive one, needs no special text.
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data() + digitsAt, text.data() + i, magnitude, base);
  r.length = i;
  // A negative number may reach one past the positive maximum: "-9223372036854775808" is kept, but
  // "9223372036854775808" is out of range and reads as the maximum.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    r.error = std::errc::result_out_of_range;
    r.value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
  }
  r.error = std::errc{};
  // Negating in unsigned arithmetic wraps, so a magnitude of 2^63 becomes the 64-bit minimum.
  r.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return r;
}

}  // namespace tg
