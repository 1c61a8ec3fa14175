#include "fleet/forecast.h"

#include <gtest/gtest.h>

#include "fleet/state.h"

namespace tg::fleet {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t TiB = int64_t{1} << 40;

History historyOf(std::initializer_list<std::pair<int64_t, int64_t>> atUsed) {
  History h;
  for (auto [at, used] : atUsed) Remember(h, "p1", {at, used, TiB});
  return h;
}

TEST(Forecast, NeverFromFewerThanTwoReadings) {
  EXPECT_FALSE(ForecastOf(History{}, 100 * GiB, 10 * GiB));
  EXPECT_FALSE(ForecastOf(historyOf({{1000, GiB}}), 100 * GiB, 10 * GiB));
}

// A quiet last hour must not hide the day's burst, nor the day's average a burst now.
TEST(Forecast, RateIsTheLargerOfTheLastHourAndTheLastDay) {
  struct Case {
    const char* name;
    History history;
    double perHour;
  };
  const Case cases[] = {
      {"steady", historyOf({{0, 0}, {3600, 10 * GiB}, {7200, 20 * GiB}}), 10.0 * GiB},
      {"burst now", historyOf({{0, 0}, {36000, 10 * GiB}, {39600, 40 * GiB}}), 30.0 * GiB},
      {"quiet hour after a busy day",
       historyOf({{0, 0}, {72000, 200 * GiB}, {75600, 200 * GiB}}), 200.0 * GiB / 21},
      {"one reading in the hour stretches back",
       historyOf({{0, 0}, {7200, 4 * GiB}}), 2.0 * GiB},
      {"older than a day is ignored",
       historyOf({{0, 0}, {100000, 1 * GiB}, {103600, 2 * GiB}, {172000, 3 * GiB}}),
       2.0 * GiB / (172000 - 100000) * 3600},
  };
  for (const Case& c : cases) {
    std::optional<double> rate = BurnRate(c.history);
    ASSERT_TRUE(rate) << c.name;
    EXPECT_NEAR(*rate * 3600, c.perHour, c.perHour * 1e-9) << c.name;
  }
}

TEST(Forecast, TimesUntilThresholdAndEmpty) {
  History h = historyOf({{0, 0}, {3600, 10 * GiB}});
  auto f = ForecastOf(h, 45 * GiB, 5 * GiB);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->toThreshold, 4 * 3600);
  EXPECT_EQ(f->toEmpty, 4 * 3600 + 1800);
  EXPECT_EQ(ForecastText(*f), "10 GiB/h, threshold in 4 h, empty in 4 h 30 min");

  auto below = ForecastOf(h, 3 * GiB, 5 * GiB);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->toThreshold, 0);
  EXPECT_EQ(ForecastText(*below), "10 GiB/h, threshold now, empty in 18 min");

  auto idle = ForecastOf(historyOf({{0, GiB}, {3600, GiB}}), 45 * GiB, 5 * GiB);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->toThreshold);
  EXPECT_EQ(ForecastText(*idle), "no traffic");
}

TEST(Forecast, SpanText) {
  const std::pair<int64_t, const char*> cases[] = {
      {59, "under 1 min"}, {240, "4 min"}, {9600, "2 h 40 min"}, {7200, "2 h"},
      {266400, "3 d 2 h"}};
  for (auto [seconds, text] : cases) EXPECT_EQ(SpanText(seconds), text) << seconds;
}

TEST(History, RenewalOrAnOutOfOrderReadingStartsOverOrIsIgnored) {
  History h = historyOf({{0, 5 * GiB}, {300, 6 * GiB}});
  Remember(h, "p1", {200, 7 * GiB, TiB});  // older than the last: ignored
  EXPECT_EQ(h.samples.size(), 2u);
  Remember(h, "p1", {600, GiB, TiB});  // less used: renewed under the same name
  ASSERT_EQ(h.samples.size(), 1u);
  Remember(h, "p2", {900, 2 * GiB, TiB});
  ASSERT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.package, "p2");
}

TEST(History, AMonthOfFiveMinuteRunsStaysSmall) {
  History h;
  for (int64_t at = 0; at < 31 * 86400; at += 300) Remember(h, "p1", {at, at * 1000, TiB});
  EXPECT_LE(h.samples.size(), kMaxSamples);
  // The newest readings are as read, one per run.
  EXPECT_EQ(h.samples.back().at - h.samples[h.samples.size() - kRecentSamples].at,
            int64_t{300} * (kRecentSamples - 1));
  State state;
  state.instances["r:i"].history = h;
  state.instances["r:i"].readAt = h.samples.back().at;
  EXPECT_LT(SerializeState(state).size(), 4096u);
}

TEST(History, SurvivesTheStateFileAndAMalformedOneCostsOnlyTheForecast) {
  State state;
  state.instances["r:i"].history = historyOf({{0, 0}, {300, GiB}});
  state.instances["r:i"].readAt = 300;
  Result<State> back = ParseState(SerializeState(state));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->instances["r:i"].history.samples.size(), 2u);

  const char* malformed[] = {
      R"("history":7)", R"("history":{"package":"p","samples":[[1,2]]})",
      R"("history":{"package":"p","samples":[[9,2,3],[1,2,3]]})",
      R"("history":{"samples":[]})"};
  for (const char* h : malformed) {
    std::string text = std::string(R"({"version":2,"instances":{"r:i":{"stopped":true,)") +
                       R"("stopToken":"t",)" + h + "}}}";
    Result<State> s = ParseState(text);
    ASSERT_TRUE(s.ok()) << h << ": " << s.error().Text();
    EXPECT_TRUE(s->instances["r:i"].stopped) << h;
    EXPECT_TRUE(s->instances["r:i"].history.samples.empty()) << h;
  }
}

}  // namespace
}  // namespace tg::fleet
