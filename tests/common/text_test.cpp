#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tg {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      // The bytes either side of each letter range: @ [ ` {
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      // UTF-8 (É, é) and other high bytes are not letters here.
      {"\xC3\x89\xC3\xA9\xFF", "\xC3\x89\xC3\xA9\xFF", "\xC3\x89\xC3\xA9\xFF"},
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperAscii(c.in), c.upper) << c.in;
  }
}

TEST(EqualsIgnoreCase, FoldsAsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Encoding", "content-encoding", true},
      {"GZIP", "gzip", true},
      {"gzip", "gzip ", false},   // a prefix is not equal
      {"gzip ", "gzip", false},
      {"@", "`", false},          // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Trim, StripsOnlyTheGivenSetAtBothEnds) {
  struct Case {
    std::string_view in, set, want;
  } cases[] = {
      {"", kCSpace, ""},
      {" \t\n\v\f\r", kCSpace, ""},
      {"\v a b \f", kCSpace, "a b"},
      {" \ta\t ", kBlank, "a"},
      {"\ra\n", kBlank, "\ra\n"},        // line ends are not blanks
      {"\x85" "a", kCSpace, "\x85" "a"},  // nor is any byte above ASCII
      {"a", "", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << c.in;
}

TEST(IsUnsetOrEmpty, TreatsUnsetAndEmptyAlike) {
  EXPECT_TRUE(IsUnsetOrEmpty(std::nullopt));
  EXPECT_TRUE(IsUnsetOrEmpty(std::string()));
  EXPECT_FALSE(IsUnsetOrEmpty(std::string(" ")));
}

TEST(HexDigitValue, ReadsBothCasesAndRefusesNeighbours) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(HexDigitValue(c), c - '0');
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(HexDigitValue(static_cast<char>('a' + i)), 10 + i);
    EXPECT_EQ(HexDigitValue(static_cast<char>('A' + i)), 10 + i);
  }
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xFF'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(IsHexDigit(c));
    EXPECT_FALSE(IsDigit(c));
  }
  EXPECT_EQ(kLowerHexDigits[HexDigitValue('C')], 'c');
  EXPECT_EQ(kUpperHexDigits[HexDigitValue('c')], 'C');
}

TEST(ReadInt64, WholeAndLeadingForms) {
  constexpr auto kWhole = IntForm::kWhole;
  constexpr auto kLeading = IntForm::kLeading;
  constexpr auto kSyntax = std::errc::invalid_argument;
  constexpr auto kRange = std::errc::result_out_of_range;
  struct Case {
    std::string_view in;
    int base;
    IntForm form;
    std::errc error;
    int64_t value;
    size_t length;
  } cases[] = {
      {"0", 10, kWhole, {}, 0, 1},
      {"+7", 10, kWhole, {}, 7, 2},
      {"-0", 10, kWhole, {}, 0, 2},
      {"007", 10, kWhole, {}, 7, 3},
      {"9223372036854775807", 10, kWhole, {}, kMax, 19},
      {"-9223372036854775808", 10, kWhole, {}, kMin, 20},
      {"9223372036854775808", 10, kWhole, kRange, kMax, 19},
      {"-9223372036854775809", 10, kWhole, kRange, kMin, 20},
      {"123456789012345678901234567890", 10, kWhole, kRange, kMax, 30},
      {"ff", 16, kWhole, {}, 255, 2},
      {"-7FFFFFFFFFFFFFFF", 16, kWhole, {}, -kMax, 17},
      {"-8000000000000000", 16, kWhole, {}, kMin, 17},
      {"8000000000000000", 16, kWhole, kRange, kMax, 16},
      // Syntax errors in the whole form, each for its own reason.
      {"", 10, kWhole, kSyntax, 0, 0},
      {"+", 10, kWhole, kSyntax, 0, 0},          // a sign without digits
      {"-", 10, kWhole, kSyntax, 0, 0},
      {"+-5", 10, kWhole, kSyntax, 0, 0},        // one sign only
      {"--5", 10, kWhole, kSyntax, 0, 0},
      {" 5", 10, kWhole, kSyntax, 0, 0},         // no space skipped
      {"5 ", 10, kWhole, kSyntax, 0, 0},
      {"1_000", 10, kWhole, kSyntax, 0, 0},
      {"1.0", 10, kWhole, kSyntax, 0, 0},
      {"ff", 10, kWhole, kSyntax, 0, 0},         // hex digits need base 16
      {"0x1f", 16, kWhole, kSyntax, 0, 0},       // the prefix is the caller's
      {"99999999999999999999x", 10, kWhole, kSyntax, 0, 0},  // syntax before range
      // The leading form stops at the first byte that cannot continue the number.
      {"200 OK", 10, kLeading, {}, 200, 3},
      {"-12abc", 10, kLeading, {}, -12, 3},
      {"8080", 10, kLeading, {}, 8080, 4},
      {"1fz", 16, kLeading, {}, 31, 2},
      {"99999999999999999999 OK", 10, kLeading, kRange, kMax, 20},
      {"", 10, kLeading, kSyntax, 0, 0},
      {"OK", 10, kLeading, kSyntax, 0, 0},
      {"- 1", 10, kLeading, kSyntax, 0, 0},
      {" 200", 10, kLeading, kSyntax, 0, 0},  // leading space is the caller's to trim
  };
  for (const auto& c : cases) {
    const IntReading r = ReadInt64(c.in, c.base, c.form);
    EXPECT_EQ(r.error, c.error) << c.in;
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.length, c.length) << c.in;
    EXPECT_EQ(r.ok(), c.error == std::errc{}) << c.in;
  }
}

}  // namespace
}  // namespace tg
