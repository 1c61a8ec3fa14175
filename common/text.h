// Byte-level text helpers: ASCII case, trimming by an explicit character set, hex digits and
// integer reading. Everything here is locale-free on purpose: header names, schemes and the
// service's numbers are ASCII, and a locale set by the environment must not change them.
//
//   if (EqualsIgnoreCase(name, "content-type")) ...
//   IntReading n = ReadInt64(Trim(text, kCSpace));   // n.ok(), n.value
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tg {

// ---- Case -------------------------------------------------------------------------------

constexpr bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char ToLowerAscii(char c) { return IsUpperAscii(c) ? static_cast<char>(c + 32) : c; }
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Only A-Z and a-z change; every other byte, UTF-8 included, is kept as it is.
std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);

// Equal once A-Z are folded to a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// ---- Trimming ---------------------------------------------------------------------------

// The sets the callers need differ, so each names its own; these are the shared ones.
// What C's isspace accepts in the "C" locale.
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";
// The space and tab that HTTP allows around header values.
inline constexpr std::string_view kBlank = " \t";

// text without the bytes of `set` at either end.
std::string_view Trim(std::string_view text, std::string_view set);

// Unset and empty are different values, but some rules treat them alike.
inline bool IsUnsetOrEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

// ---- Digits -----------------------------------------------------------------------------

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digit's value, 0 to 15, either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// ---- Integers ---------------------------------------------------------------------------

enum class IntForm {
  // The whole text is the number: anything after the digits is a syntax error.
  kWhole,
  // The number at the start of the text; reading stops at the first byte that cannot
  // continue it, as strtol does (but without skipping leading space: trim first).
  kLeading,
};

struct IntReading {
  // The number when ok; 0 after a syntax error; the nearer end of the 64-bit range when
  // the number does not fit.
  int64_t value = 0;
  // std::errc{} when ok, invalid_argument for a syntax error, result_out_of_range.
  std::errc error = std::errc::invalid_argument;
  // Bytes taken by the sign and the digits; 0 after a syntax error.
  size_t length = 0;

  bool ok() const { return error == std::errc{}; }
};

// One optional sign ('+' or '-'), then at least one digit of `base` (10 or 16, hex in either
// case, no "0x" prefix), within the signed 64-bit range. Syntax is judged before range, so
// "99999999999999999999x" is a syntax error in the whole form.
IntReading ReadInt64(std::string_view text, int base = 10, IntForm form = IntForm::kWhole);

}  // namespace tg
