#include "common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace tg {
namespace {

TEST(PrintForm, PrintsEveryKind) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(), "<nil>"},
      {"text with spaces", "text with spaces"},
      {NumberText{"1.50"}, "1.50"},
      {NumberText{"123456789012345678901"}, "123456789012345678901"},
      {int64_t{-42}, "-42"},
      {true, "true"},
      {false, "false"},
      {Map{}, "map[]"},
      {List{}, "[]"},
      {Bytes{"raw"}, "raw"},
      {List{NumberText{"1"}, "a", Value()}, "[1 a <nil>]"},
      // Keys in byte order at every level: upper case before lower case, é after both.
      {Map{{"b", Map{{"z", 1}, {"Z", Value()}}}, {"a", List{Map{{"y", true}, {"x", false}}}},
           {"\xC3\xA9", "e"}, {"B", NumberText{"2"}}},
       "map[B:2 a:[map[x:false y:true]] b:map[Z:<nil> z:1] \xC3\xA9:e]"},
      {StreamPtr(std::make_shared<StringStream>("x")), "<stream>"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintForm(c.in), c.want);
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xFF", r},
      {"a\x80" "b", "a" + r + "b"},
      {"\xE2\x82", r + r},                // truncated at the end
      {"\xE2\x82" "A", r + r + "A"},      // truncated before ASCII
      {"\xED\xA0\x80", r + r + r},        // an encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},   // U+D7FF, just below the surrogates
      {"\xC0\x80", r + r},                // overlong NUL
      {"\xE0\x9F\xBF", r + r + r},        // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", r + r + r + r},  // overlong four-byte form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
}

TEST(NumberText, ToInt64) {
  struct Case {
    const char* text;
    int64_t want;
  } good[] = {{"0", 0}, {"-0", 0}, {"+7", 7}, {"007", 7}, {"-42", -42},
              {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : good) {
    Result<int64_t> got = NumberText{c.text}.ToInt64();
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"1.5", R"(ToInt64: parsing "1.5": invalid syntax)"},
      {"1e3", R"(ToInt64: parsing "1e3": invalid syntax)"},
      {"", R"(ToInt64: parsing "": invalid syntax)"},
      {"-", R"(ToInt64: parsing "-": invalid syntax)"},
      {"+-1", R"(ToInt64: parsing "+-1": invalid syntax)"},
      {" 1", R"(ToInt64: parsing " 1": invalid syntax)"},
      {"9223372036854775808", R"(ToInt64: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(ToInt64: parsing "-9223372036854775809": value out of range)"},
  };
  for (const auto& c : bad) {
    Result<int64_t> got = NumberText{c.text}.ToInt64();
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(NumberText, ToFloat64) {
  struct Case {
    const char* text;
    double want;
  } good[] = {{"1.50", 1.5}, {"-2", -2}, {"+2", 2}, {"1e3", 1000}, {"1.0E+3", 1000},
              {"2e-1", 0.2}, {".5", 0.5}, {"5.", 5}, {"1e-400", 0}, {"123456789012345678901", 1.2345678901234568e20}};
  for (const auto& c : good) {
    Result<double> got = NumberText{c.text}.ToFloat64();
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_TRUE(std::signbit(*NumberText{"-1e-400"}.ToFloat64()));
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"1e400", R"(ToFloat64: parsing "1e400": value out of range)"},
      {"-0.000001e315", R"(ToFloat64: parsing "-0.000001e315": value out of range)"},
      {"abc", R"(ToFloat64: parsing "abc": invalid syntax)"},
      {"inf", R"(ToFloat64: parsing "inf": invalid syntax)"},
      {"0x10", R"(ToFloat64: parsing "0x10": invalid syntax)"},
      {"1e", R"(ToFloat64: parsing "1e": invalid syntax)"},
      {".", R"(ToFloat64: parsing ".": invalid syntax)"},
      {"+-1", R"(ToFloat64: parsing "+-1": invalid syntax)"},
      {"1.2.3", R"(ToFloat64: parsing "1.2.3": invalid syntax)"},
  };
  for (const auto& c : bad) {
    Result<double> got = NumberText{c.text}.ToFloat64();
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tg
