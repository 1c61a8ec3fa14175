/*
 * Checks ParseDuration against a table of texts: whole-number units written largest first, with no
 * spaces, add up to seconds (1h30min is 5400), and every other shape in the table is refused.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

namespace tg::config {
namespace {

TEST(ParseDuration, UnitsLargestFirstWithoutSpaces) {
  struct Case {
    const char* text;
    // Minus one marks a text that must be refused.
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"90s", 90},   {"15min", 900}, {"1h", 3600},   {"1h30min", 5400}, {"2d", 172800},
      {"1m", -1},    {"", -1},       {"1 h", -1},    {"30min1h", -1},   {"1h1h", -1},
      {"h", -1},     {"1", -1},      {"-5min", -1},  {"1234567890s", -1},
  };
  for (const Case& c : cases) {
    Result<std::chrono::seconds> d = ParseDuration(c.text);
    if (c.seconds < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      ASSERT_TRUE(d.ok()) << c.text;
      EXPECT_EQ(d->count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace tg::config
