#include "fleet/estimate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/json.h"

namespace tg::fleet {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t MiB = int64_t{1} << 20;
constexpr const char* kBoot = "6f1c2a0e-0000-4000-8000-000000000001";

Counter counterOf(std::initializer_list<CounterReading> readings) {
  Counter c;
  for (CounterReading r : readings) {
    if (r.boot.empty()) r.boot = kBoot;
    if (r.interface.empty()) r.interface = "eth0";
    (void)AddSample(c, r);
  }
  return c;
}

TEST(Estimate, FigureLessWhatWasSentSinceTheInstantItCovers) {
  // tx_bytes 1000 at t=0, then 1 GiB more every 10 minutes.
  const Counter c = counterOf({{0, 1000}, {600, 1000 + GiB}, {1200, 1000 + 2 * GiB},
                               {1800, 1000 + 3 * GiB}});
  struct Case {
    const char* name;
    int64_t figureAt, lag, sent;
  };
  const Case cases[] = {
      {"the figure covers 10 minutes before its reading", 1800, 600, GiB},
      // Between two samples the bytes may have gone at either end: count from the earlier.
      {"an instant between samples counts from the one before it", 1800, 900, 2 * GiB},
      {"no lag: nothing sent since", 1800, 0, 0},
      // With no history yet, every byte since the first sample counts.
      {"an instant before the first sample counts every byte", 1800, 7200, 3 * GiB},
  };
  for (const Case& k : cases) {
    std::optional<Estimate> e = EstimateOf(c, 9 * GiB, k.figureAt, k.lag);
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e->sent, k.sent) << k.name;
    EXPECT_EQ(e->left, 9 * GiB - k.sent) << k.name;
    EXPECT_EQ(e->covers, k.figureAt - k.lag) << k.name;
  }
  EXPECT_FALSE(EstimateOf(Counter{}, 9 * GiB, 0, 600)) << "no sample, no estimate";
}

// A figure read again unchanged still covers what it covered when first read.
TEST(Estimate, AnUnchangedFigureCoversWhatItCoveredWhenFirstRead) {
  struct Case {
    const char* name;
    std::vector<int64_t> used;  // the readings' figures, 5 minutes apart; the last at figureAt
    int64_t lag, meteringLag, covers;
  };
  constexpr int64_t figureAt = 3 * 3600;
  const Case cases[] = {
      {"a new figure covers its reading less the lag", {1, 2, 3}, 600, 3600, figureAt - 600},
      {"the same figure for 20 min counts from its first reading", {1, 2, 2, 2, 2, 2}, 600, 3600,
       figureAt - 1200 - 600},
      // An idle spell, or traffic the service does not bill, leaves the figure unchanged too.
      {"never older than metering_lag", std::vector<int64_t>(20, 7), 600, 3600, figureAt - 3600},
      {"nor later than the lag learned, when that is longer", std::vector<int64_t>(20, 7), 5400, 3600,
       figureAt - 5400},
      {"no readings: the reading itself", {}, 600, 3600, figureAt - 600},
  };
  for (const Case& k : cases) {
    History h;
    const int64_t first = figureAt - 300 * (static_cast<int64_t>(k.used.size()) - 1);
    for (size_t i = 0; i < k.used.size(); ++i) {
      Remember(h, "p", {first + 300 * static_cast<int64_t>(i), k.used[i], GiB});
    }
    EXPECT_EQ(FigureCovers(h, figureAt, k.lag, k.meteringLag), k.covers) << k.name;
  }
}

// What the kernel's counter does across restarts and resets never makes the estimate higher
// than it was, nor above the service's own figure; each such event is said once.
TEST(Estimate, NeverRisesAcrossRestartsResetsAndGaps) {
  const std::string other = "6f1c2a0e-0000-4000-8000-000000000002";
  struct Case {
    const char* name;
    std::vector<CounterReading> readings;
    int64_t sent;       // since the first sample, once all are added
    const char* said;   // the start of what the last reading says; nullptr: nothing
  };
  const Case cases[] = {
      {"steady counting", {{0, 5 * GiB}, {600, 6 * GiB}, {1200, 7 * GiB}}, 2 * GiB, nullptr},
      {"a reboot counts on from the new boot's count",
       {{0, 5 * GiB}, {600, 6 * GiB}, {1200, GiB / 2, other}}, GiB + GiB / 2,
       "this server restarted after "},
      {"a counter that goes back counts on from its new value",
       {{0, 5 * GiB}, {600, 6 * GiB}, {1200, 100 * MiB}}, GiB + 100 * MiB,
       "the byte counter of eth0 went back (from 6442450944 to 104857600)"},
      {"the same count again adds nothing", {{0, 5 * GiB}, {600, 5 * GiB}}, 0, nullptr},
      {"a reading no newer than the newest is ignored",
       {{0, 5 * GiB}, {600, 6 * GiB}, {600, 9 * GiB}, {300, 9 * GiB}}, GiB, nullptr},
  };
  for (const Case& k : cases) {
    Counter c;
    std::optional<int64_t> lastLeft;
    std::optional<std::string> said;
    for (CounterReading r : k.readings) {
      if (r.boot.empty()) r.boot = kBoot;
      r.interface = "eth0";
      said = AddSample(c, r);
      std::optional<Estimate> e = EstimateOf(c, 20 * GiB, 0, 3600);
      ASSERT_TRUE(e) << k.name;
      EXPECT_LE(e->left, 20 * GiB) << k.name;
      if (lastLeft) {
        EXPECT_LE(e->left, *lastLeft) << k.name << " at " << r.at;
      }
      lastLeft = e->left;
    }
    EXPECT_EQ(c.samples.back().sent - c.samples.front().sent, k.sent) << k.name;
    if (k.said == nullptr) {
      EXPECT_FALSE(said) << k.name << ": " << said.value_or("");
    } else {
      ASSERT_TRUE(said) << k.name;
      EXPECT_EQ(said->rfind(k.said, 0), 0u) << *said;
    }
  }
}

TEST(Estimate, AMissingInterfaceIsSaidOnceAndKeepsWhatWasCounted) {
  Counter c = counterOf({{0, GiB}, {600, 2 * GiB}});
  const std::string gone = "interface eth0 not found (/sys/class/net/eth0 is missing)";
  EXPECT_EQ(CounterProblem(c, gone), gone);
  EXPECT_FALSE(CounterProblem(c, gone)) << "said once while it lasts";
  std::optional<Estimate> e = EstimateOf(c, 9 * GiB, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->left, 8 * GiB) << "what was counted before still counts";
  (void)AddSample(c, {1200, 3 * GiB, kBoot, "eth0"});
  EXPECT_EQ(CounterProblem(c, gone), gone) << "back, then gone again: said again";
  // No sample at all: the service's own figure is all there is.
  Counter none;
  EXPECT_EQ(CounterProblem(none, gone), gone);
  EXPECT_FALSE(EstimateOf(none, 9 * GiB, 0, 3600));
}

TEST(Estimate, AnotherInterfaceStartsTheCountAgain) {
  Counter c = counterOf({{0, GiB}, {600, 2 * GiB}});
  std::optional<std::string> said = AddSample(c, {1200, 50 * GiB, kBoot, "eth1"});
  EXPECT_EQ(said, "counting the bytes sent on eth1 instead of eth0 from now on");
  ASSERT_EQ(c.samples.size(), 1u);
  EXPECT_EQ(c.samples[0].sent, 0);
}

TEST(Estimate, ReachesCountsWhatTheHaltTakes) {
  // 100 MiB a second: 30 s of halting sends 3000 MiB.
  const Counter c = counterOf({{0, 0}, {60, 6000 * MiB}});
  std::optional<Estimate> e = EstimateOf(c, 5000 * MiB, 60, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rate, 100.0 * MiB);
  EXPECT_FALSE(Reaches(*e, 1024 * MiB, 0));
  EXPECT_FALSE(Reaches(*e, 1024 * MiB, 30));
  EXPECT_TRUE(Reaches(*e, 1024 * MiB, 40));
  EXPECT_TRUE(Reaches(*e, 5000 * MiB, 0));
}

TEST(Estimate, NoteSaysWhatTheServiceSaidAndWhatWasSentSince) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t tenOhFive = 10 * 3600 + 5 * 60;
  Estimate e{.left = 9 * GiB - 8 * GiB - 205 * MiB, .figure = 9 * GiB, .figureAt = tenOhFive,
             .sent = 8 * GiB + 205 * MiB};
  EXPECT_EQ(EstimateNote(e),
            "estimate 819 MiB left: the service said 9 GiB at 10:05, this server has sent 8.2 GiB since");
  e.left = -GiB;
  EXPECT_EQ(EstimateNote(e).substr(0, 21), "estimate 1 GiB over: ");
}

// A month's evening peaks, read as a service reads them `lag` late and bills `share` of
// what the interface counts.
struct Month {
  std::function<double(int64_t)> rate;  // bytes a second at t
  int64_t lag;
  double share;
  // The service publishes the figure of each whole hour this long after it; 0: continuously.
  int64_t publishedAfter = 0;

  int64_t covered(int64_t t) const {
    if (publishedAfter == 0) return t - lag;
    int64_t hour = t / 3600 * 3600;
    if (hour + publishedAfter > t) hour -= 3600;
    return hour;
  }

  double sentBy(int64_t t) const {
    double total = 0;
    for (int64_t s = 0; s < t; s += 60) total += rate(s) * static_cast<double>(std::min<int64_t>(60, t - s));
    return total;
  }
};

double eveningPeaks(int64_t t) {
  const int64_t hour = (t % 86400) / 3600;
  return (hour >= 19 && hour < 23 ? 100e6 : 10e6) / 8;
}

TEST(LearnLag, FindsTheLagWhereTrafficVariesAndAssumesItElsewhere) {
  struct Case {
    const char* name;
    Month month;
    int64_t runEvery;  // seconds between runs
    int64_t runs;
    std::optional<int64_t> learnedAtLeast, learnedAtMost;  // unset: metering_lag
    int64_t startHour = 12;
  };
  const Case cases[] = {
      {"evening peaks, 40 min late", {eveningPeaks, 2400, 1.0}, 300, 150, 2400, 2400 + 1800},
      {"the same with 30% not billed", {eveningPeaks, 2400, 0.7}, 300, 150, 2400, 2400 + 1800},
      {"evening peaks, 3 h late", {eveningPeaks, 3 * 3600, 1.0}, 300, 150, 3 * 3600, 3 * 3600 + 1800},
      // Read on between publications, an hourly figure would fit an hour's lag (61 min here);
      // its first readings alone, one an hour, pin it less closely than a figure that moves
      // at every run, but on the safe side of the 10 minutes.
      {"evening peaks, published 10 min after each hour", {eveningPeaks, 0, 1.0, 600}, 300, 150, 600,
       3000},
      // Steady traffic fits every lag alike.
      {"steady traffic", {[](int64_t) { return 20e6 / 8; }, 2400, 1.0}, 300, 150, {}, {}},
      // The counter must reach back the longest lag before the readings it is laid over.
      {"too little history", {eveningPeaks, 2400, 1.0}, 300, 70, {}, {}},
      // Nothing changed in the readings' hours: the peak lies before all of them.
      {"no change in rate to align", {eveningPeaks, 2400, 1.0}, 300, 150, {}, {}, 2},
  };
  for (const Case& k : cases) {
    Counter counter;
    History readings;
    // From noon the evening's change in rate lies in the history; from 2:00, not.
    const int64_t start = k.startHour * 3600;
    double sent = k.month.sentBy(start);
    for (int64_t i = 0; i < k.runs; ++i) {
      const int64_t t = start + i * k.runEvery;
      if (i > 0) sent += k.month.sentBy(t) - k.month.sentBy(t - k.runEvery);
      (void)AddSample(counter, {t, static_cast<int64_t>(sent), kBoot, "eth0"});
      const auto used = static_cast<int64_t>(k.month.share * k.month.sentBy(k.month.covered(t)));
      Remember(readings, "p", {t, used, int64_t{1} << 40});
    }
    const Lag lag = LearnLag(readings, counter, 3600);
    if (!k.learnedAtLeast) {
      EXPECT_FALSE(lag.learned) << k.name << ": " << lag.seconds;
      EXPECT_EQ(lag.seconds, 3600) << k.name;
      continue;
    }
    EXPECT_TRUE(lag.learned) << k.name;
    EXPECT_GE(lag.seconds, *k.learnedAtLeast) << k.name;
    EXPECT_LE(lag.seconds, *k.learnedAtMost) << k.name;
  }
}

TEST(Counter, StaysBoundedAndRoundTripsThroughJson) {
  // A day of a watch's readings, one a second.
  Counter c;
  for (int64_t t = 0; t < 86400; ++t) (void)AddSample(c, {t, t * 1000, kBoot, "eth0"});
  EXPECT_LE(c.samples.size(), kMaxCounterSamples);
  EXPECT_EQ(c.samples.back().at, 86399) << "the newest reading is always kept";
  EXPECT_GE(86399 - c.samples.front().at, 10 * 3600) << "long enough to cover the longest lag";
  c.lag = 2400;
  c.lagLearned = true;
  c.problem = "gone";

  Result<std::string> text = WriteJson(SerializeCounter(c));
  ASSERT_TRUE(text.ok());
  EXPECT_LT(text->size(), 6000u);
  Result<Value> read = ParseJson(*text);
  ASSERT_TRUE(read.ok());
  const Counter back = ParseCounter(*read);
  ASSERT_EQ(back.samples.size(), c.samples.size());
  EXPECT_EQ(back.samples.back().sent, c.samples.back().sent);
  EXPECT_EQ(back.raw, c.raw);
  EXPECT_EQ(back.boot, kBoot);
  EXPECT_EQ(back.lag, 2400);
  EXPECT_TRUE(back.lagLearned);
  EXPECT_EQ(back.problem, "gone");

  // Whatever is malformed starts the count again, never half-trusted.
  for (const char* bad : {R"("x")", R"({"interface":"eth0","boot":"b","raw":1,"samples":[[2,5],[1,6]]})",
                          R"({"interface":"eth0","boot":"b","raw":1,"samples":[[1,5],[2,4]]})",
                          R"({"interface":"eth0","boot":"b","raw":-1,"samples":[]})",
                          R"({"interface":"eth0","raw":1,"samples":[]})"}) {
    EXPECT_TRUE(ParseCounter(*ParseJson(bad)).samples.empty()) << bad;
    EXPECT_TRUE(ParseCounter(*ParseJson(bad)).interface.empty()) << bad;
  }
}

}  // namespace
}  // namespace tg::fleet
