#include "config/amount.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tg::config {
namespace {

TEST(ParseAmount, ReadsBytesUnitsAndPercent) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    const char* text;
    int64_t bytes;   // 0 for a percentage
    double percent;  // 0 for bytes
  } cases[] = {
      {"1000", 1000, 0},
      {"007", 7, 0},
      {"512 B", 512, 0},
      {"10GiB", 10 * kGiB, 0},
      {"10 GiB", 10 * kGiB, 0},
      {"10 GB", 10'000'000'000, 0},
      {"1 kB", 1000, 0},
      {"3 MiB", 3 << 20, 0},
      {"2 TiB", int64_t{2} << 40, 0},
      // decimals are exact, then rounded down to whole bytes
      {"1.5 GiB", 3 * kGiB / 2, 0},
      {"1.1 TB", 1'100'000'000'000, 0},
      {"0.001 KiB", 1, 0},
      {"9223372036854775807", INT64_MAX, 0},
      {"8388607 TiB", int64_t{8388607} << 40, 0},
      {"5%", 0, 5},
      {"0.5 %", 0, 0.5},
      {"100%", 0, 100},
  };
  for (const auto& c : cases) {
    Result<Amount> a = ParseAmount(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().Text();
    EXPECT_EQ(a->unit, c.percent > 0 ? Amount::Unit::Percent : Amount::Unit::Bytes) << c.text;
    EXPECT_EQ(a->bytes, c.bytes) << c.text;
    EXPECT_EQ(a->percent, c.percent) << c.text;
    EXPECT_EQ(a->text, c.text);
  }
}

TEST(ParseAmount, RefusesWhatCouldBeMisread) {
  const std::string kNotNumber =
      "not a number; write bytes, a size such as \"10 GiB\" or \"5%\"";
  const std::string kUnknown = " (use B, KB, MB, GB, TB, KiB, MiB, GiB, TiB or %)";
  struct Case {
    const char* text;
    std::string problem;
  } cases[] = {
      {"", "empty; write bytes, a size such as \"10 GiB\" or \"5%\""},
      {"0", "must be more than 0"},
      {"0 GiB", "must be more than 0"},
      {"0.0001 KB", "must be more than 0"},  // 0.1 byte rounds down to nothing
      {"-5", "must be more than 0"},
      {"-1 GiB", "must be more than 0"},
      {"0%", "must be more than 0%"},
      {"101%", "a percentage cannot be more than 100%"},
      {"+5", kNotNumber},
      {"abc", kNotNumber},
      {" 10 GiB", kNotNumber},
      {".5 GiB", kNotNumber},
      {"1. GiB", kNotNumber},
      {"1e3", "unknown unit \"e3\"" + kUnknown},
      {"10gb", "unknown unit \"gb\"" + kUnknown},  // bits or bytes: not guessed
      {"10 G", "unknown unit \"G\"" + kUnknown},
      {"1,000", "unknown unit \",000\"" + kUnknown},
      {"10  GiB", "at most one space, between the number and the unit"},
      {"10 GiB ", "at most one space, between the number and the unit"},
      {"10\tGiB", "at most one space, between the number and the unit"},
      {"10 ", "a space must be followed by a unit"},
      {"1.5", "a number of bytes must be whole; add a unit such as GiB"},
      {"1.0000000001 GiB", "at most 9 decimals"},
      {"1.0000000001%", "at most 9 decimals"},
      {"9223372036854775808", "too large for a 64-bit byte count"},
      {"8388608 TiB", "too large for a 64-bit byte count"},
      {"99999999999999999999999 B", "too large for a 64-bit byte count"},
  };
  for (const auto& c : cases) {
    Result<Amount> a = ParseAmount(c.text);
    ASSERT_FALSE(a.ok()) << "accepted \"" << c.text << "\"";
    EXPECT_EQ(a.error().Text(), c.problem) << c.text;
  }
}

TEST(Amount, ResolvesAgainstTheTotal) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  EXPECT_EQ(ParseAmount("10 GiB")->Resolve(0), int64_t{10} << 30);
  EXPECT_EQ(ParseAmount("5%")->Resolve(kTiB), 54975581388);  // 54975581388.8, rounded down
  EXPECT_EQ(ParseAmount("100%")->Resolve(INT64_MAX), INT64_MAX);
  EXPECT_EQ(ParseAmount("33.3%")->Resolve(1000), 333);  // not 332.99... in binary
  EXPECT_EQ(ParseAmount("0.000000001%")->Resolve(INT64_MAX), 92233720);
  // No total, no amount: the caller must not decide on it.
  EXPECT_EQ(ParseAmount("5%")->Resolve(0), 0);
  EXPECT_EQ(ParseAmount("5%")->Resolve(-100), 0);
}

TEST(FormatBytes, RoundsDownToOneDecimal) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1023.9 KiB"},  // never rounded up into "1024 KiB"
      {int64_t{1} << 40, "1 TiB"},
      {872307857818, "812.4 GiB"},
      {INT64_MAX, "7.9 EiB"},
      {-5, "-5 B"},
      {INT64_MIN, "-8 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tg::config
