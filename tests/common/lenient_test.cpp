#include "common/lenient.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tg {
namespace {

TEST(LenientInt, TextRules) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1000", 1000},
      {"+1000", 1000},
      {"-1000", -1000},
      {"007", 7},  // decimal, never octal
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"1.0E+3", 1000},
      {"1.5e3", 1500},
      {"1_000", 1000},  // only the float reading allows underscores
      {"0x", 0},
      {"", 0},
      {" 100", 0},
      {"100 ", 0},
      {"100MB", 0},
      {"abc", 0},
      {"nan", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MIN},  // out of range through the float reading
      {"1e30", INT64_MIN},
      {"inf", INT64_MIN},
      {"-Infinity", INT64_MIN},
      {"1e-400", 0},      // underflow reads as 0
      {"0x1p4", 16},      // hexadecimal float needs its binary exponent
      {"0x1.8p1", 3},
      {"0x1.8", 0},
      {"+-5", -5},        // the sign after the stripped one belongs to the number
      {"--5", 5},
      {"1__0", 0},
      {"_1", 0},
      {".5", 0},
      {"5.", 5},
      {"1e", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LenientIntText(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(LenientInt, ValueKinds) {
  EXPECT_EQ(LenientInt(Value()), 0);
  EXPECT_EQ(LenientInt(Value(true)), 1);
  EXPECT_EQ(LenientInt(Value(false)), 0);
  EXPECT_EQ(LenientInt(Value(Map{{"a", 1}})), 0);
  EXPECT_EQ(LenientInt(Value(List{1})), 0);
  EXPECT_EQ(LenientInt(Value(NumberText{"1.5e3"})), 1500);
  EXPECT_EQ(LenientInt(Value("1500")), 1500);
}

// The remainder must not halt the machine on a number that only overflowed: a huge positive
// amount is plenty left, a boolean is no amount. Genuinely negative amounts still halt.
TEST(LenientRemainder, NeverExhaustedByNonsense) {
  struct Case {
    Value value;
    int64_t want;
  } cases[] = {
      {NumberText{"9223372036854775808"}, INT64_MAX},
      {NumberText{"1e30"}, INT64_MAX},
      {Value("1e400"), INT64_MAX},
      {Value("inf"), INT64_MAX},
      {Value("+Infinity"), INT64_MAX},
      {Value("--9223372036854775808"), INT64_MAX},  // two minus signs make it positive
      {Value("-9223372036854775809"), INT64_MIN},
      {Value("0x-8000000000000000"), INT64_MIN},    // the sign after 0x is the number's own
      {Value("-0x-8000000000000000"), INT64_MAX},   // ... and minus that is 2^63
      {NumberText{"-9223372036854775808"}, INT64_MIN},
      {NumberText{"-1e30"}, INT64_MIN},
      {Value("-inf"), INT64_MIN},
      {Value(true), 0},
      {Value(false), 0},
      {NumberText{"9223372036854775807"}, INT64_MAX},
      {NumberText{"-5"}, -5},
      {NumberText{"1.5e3"}, 1500},
      {Value("0x10"), 16},
      {Value(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LenientRemainder(c.value), c.want) << PrintForm(c.value);
  }
  // The threshold keeps the plain conversion.
  EXPECT_EQ(LenientIntText("1e30"), INT64_MIN);
  EXPECT_EQ(LenientInt(Value(true)), 1);
}

}  // namespace
}  // namespace tg
