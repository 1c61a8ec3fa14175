/*
 * Tests the usage forecast built from a history of readings: the burn rate, the times until the
 * threshold and until empty, when the next reading is due, and the texts shown for each. It also
 * tests how the history is kept: a reading older than the last is dropped, a fall in used or a new
 * package name starts it over, a month of readings stays within a bound, and a malformed history
 * in the state file is dropped without failing the parse.
 */
#include "fleet/forecast.h"

#include <gtest/gtest.h>

#include "fleet/state.h"

namespace tg::fleet {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t TiB = int64_t{1} << 40;

// Each pair is a time and a used byte count under package p1 with a 1 TiB total, so times must
// rise and used must not fall or Remember drops or restarts the history.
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
  // For "burst now", 30 GiB in the last hour beats 40 GiB over 11 h for the day. For the quiet
  // hour, the day gives 200 GiB over 21 h. In the last case the day counted back from 172000
  // starts at 85600, dropping the reading at 0, and 2 GiB over 72000 s beats the hour's 1 GiB over
  // 68400 s.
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
    // BurnRate is in bytes per second, hence the factor of 3600.
    EXPECT_NEAR(*rate * 3600, c.perHour, c.perHour * 1e-9) << c.name;
  }
}

TEST(Forecast, TimesUntilThresholdAndEmpty) {
  History h = historyOf({{0, 0}, {3600, 10 * GiB}});
  // The amount left comes from the second argument, not the history's 1 TiB total: (45 − 5) GiB at
  // 10 GiB/h is 4 h, and 45 GiB is 4 h 30 min.
  auto f = ForecastOf(h, 45 * GiB, 5 * GiB);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->toThreshold, 4 * 3600);
  EXPECT_EQ(f->toEmpty, 4 * 3600 + 1800);
  EXPECT_EQ(ForecastText(*f), "10 GiB/h, threshold in 4 h, empty in 4 h 30 min");

  // Already under the threshold: its time clamps to 0, and 3 GiB at 10 GiB/h empties in 18 min.
  auto below = ForecastOf(h, 3 * GiB, 5 * GiB);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->toThreshold, 0);
  EXPECT_EQ(ForecastText(*below), "10 GiB/h, threshold now, empty in 18 min");

  // Used stays flat, so the rate is zero and no crossing time exists.
  auto idle = ForecastOf(historyOf({{0, GiB}, {3600, GiB}}), 45 * GiB, 5 * GiB);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->toThreshold);
  EXPECT_EQ(ForecastText(*idle), "no traffic");
}

// Read again once a quarter of the way to the forecast crossing, or once the crossing may be
// within lead_time, and never later than max_read_interval; always without a forecast.
TEST(Forecast, ReadDueComesSoonerAsTheCrossingNears) {
  const Forecast in4h{.rate = 1, .toThreshold = 4 * 3600, .toEmpty = 5 * 3600};
  const Forecast in8min{.rate = 1, .toThreshold = 480, .toEmpty = 900};
  const Forecast idle{.rate = 0};
  const Forecast reached{.rate = 1, .toThreshold = 0, .toEmpty = 60};
  const int64_t hour = 3600;
  struct Case {
    const char* name;
    std::optional<Forecast> forecast;
    int64_t since, maxInterval;
    std::optional<int64_t> lead;
    bool due;
  } cases[] = {
      {"no forecast", std::nullopt, 60, hour, std::nullopt, true},
      {"far, just read", in4h, 300, hour, std::nullopt, false},
      {"far, a quarter of the way", in4h, hour, 2 * hour, std::nullopt, true},
      {"far, but max_read_interval passed", in4h, 1800, 1800, std::nullopt, true},
      {"far, within lead_time by now", in4h, 1800, hour * 10, 3 * hour + 1800, true},
      {"near: every run", in8min, 120, hour, std::nullopt, true},
      {"idle: only max_read_interval", idle, hour - 1, hour, 6 * hour, false},
      {"idle after max_read_interval", idle, hour, hour, std::nullopt, true},
      {"at the threshold: every run", reached, 0, hour, std::nullopt, true},
  };
  // A quarter of 4 h is 3600 s, so 300 s is early and 3600 is due. With a lead of 3 h 30 min, 4 h
  // less 1800 s is already inside it. For in8min the quarter is 120 s, and for a reached threshold
  // it is 0. Idle waits for max_read_interval whatever the lead.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadDue(c.forecast, c.since, c.maxInterval, c.lead), c.due) << c.name;
  }
  EXPECT_EQ(ForecastNote(Forecast{.rate = 85.0 * (int64_t{1} << 30) / 3600, .toThreshold = 240, .toEmpty = 600}),
            "forecast: threshold in 4 min at 85 GiB/h");
  EXPECT_EQ(ForecastNote(idle), "");
  // Aging by 600 s clamps 480 to 0 and leaves 900 − 600 = 300.
  const Forecast later = Aged(in8min, 600);
  EXPECT_EQ(std::pair(later.toThreshold, later.toEmpty), std::pair(std::optional<int64_t>(0), std::optional<int64_t>(300)));
  EXPECT_FALSE(Aged(idle, 600).toThreshold);
}

TEST(Forecast, SpanText) {
  const std::pair<int64_t, const char*> cases[] = {
      {59, "under 1 min"}, {240, "4 min"}, {9600, "2 h 40 min"}, {7200, "2 h"},
      {266400, "3 d 2 h"}};
  // Whole hours show no minutes, and 266400 s is 3 d 2 h.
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
  // This gives 8928 readings, far above kMaxSamples, so older ones must be thinned while the
  // newest kRecentSamples stay 300 s apart.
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

  // Each history is wrong in one way: not an object, a two-number sample, samples out of time
  // order, or no package.
  const char* malformed[] = {
      R"("history":7)", R"("history":{"package":"p","samples":[[1,2]]})",
      R"("history":{"package":"p","samples":[[9,2,3],[1,2,3]]})",
      R"("history":{"samples":[]})"};
  // The instance around each history is sound, so the parse must succeed, keep the stop and drop
  // only the history.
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
