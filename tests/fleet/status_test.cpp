/*
 * Checks how saved per-instance state and the configuration become status views, and how those
 * views render as a text table, as JSON and as Prometheus metrics text. Fixture builds one
 * configuration and state holding three instances in different conditions. ViewsOf turns them into
 * InstanceView rows at the fixed time kNow, and StatusTable, StatusJson and MetricsText each
 * render those same rows. OwnFixture adds the halt instance, whose traffic counter yields a local
 * estimate. The last tests check that WriteMetricsFile replaces its file with a new inode and is
 * not held up by a FIFO at a temporary name.
 */
#include "fleet/status.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "common/json.h"
#include "fleet/metrics.h"
#include "tests/support/temp_dir.h"

namespace tg::fleet {
namespace {

using tg::test_support::TempDir;

// One gibibyte; every amount below is a multiple of it, so the rendered figures come out round,
// e.g. 1024 * kGiB prints as "1 TiB".
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00 UTC

// A threshold of n bytes whose text is just the number.
config::Amount bytes(int64_t n) { return config::Amount{.bytes = n, .text = std::to_string(n)}; }

// i-1 gets its 10 GiB threshold from its own instance entry; cn-beijing is configured as a whole
// region with a 5% threshold, so i-2 and i-3 take theirs from the region.
struct Fixture {
  config::File file{.path = "/etc/traffic-guard.toml"};
  State state;

  // Expected times such as "07:55 UTC" depend on the process time zone, so TZ is pinned before
  // anything is formatted; tzset makes the C library reread it.
  Fixture() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    file.instances.push_back({.region = "cn-hongkong", .id = "i-1",
                              .guard = {.threshold = bytes(10 * kGiB), .action = config::Action::Stop}});
    file.regions.push_back({.name = "cn-beijing",
                            .guard = {.threshold = config::Amount{.unit = config::Amount::Unit::Percent,
                                                                  .percent = 5, .text = "5%"},
                                      .action = config::Action::Stop}});
    // Read five minutes ago, 10 GiB used in the hour before; warned, and snoozed.
    InstanceState& one = state.instances["cn-hongkong/i-1"];
    one.readAt = kNow - 300;
    one.lastRemaining = 42 * kGiB;
    one.lastTotal = 1024 * kGiB;
    // Two readings an hour apart, at 972 and then 982 GiB used of 1024, give a rate of 10 GiB per
    // hour. The history, the warning and the snooze all carry "P1".
    one.history = {"P1", {{kNow - 3900, 972 * kGiB, 1024 * kGiB}, {kNow - 300, 982 * kGiB, 1024 * kGiB}}};
    one.warned = "P1";
    one.lastAction = "warn";
    one.lastActionAt = kNow - 300;
    // The snooze is tied to the package rather than to a time, which the table shows as "snoozed
    // until the package renews".
    one.snoozedPackage = "P1";
    // Stopped an hour ago, not yet seen stopped; one reading only: no forecast.
    InstanceState& two = state.instances["cn-beijing/i-2"];
    two.readAt = kNow - 3600;
    two.lastRemaining = 40 * kGiB;
    two.lastTotal = 1024 * kGiB;
    two.history = {"P2", {{kNow - 3600, 984 * kGiB, 1024 * kGiB}}};
    // Stopped with a token, but no later reading has seen it stopped, hence "pending confirmation"
    // and stopConfirmed:false.
    two.stopToken = "tg-x";
    two.stopped = true;
    two.stopAt = kNow - 3600;
    two.lastAction = "stop";
    two.lastActionAt = kNow - 3600;
    // Listed, never read; and a snooze whose time has passed.
    state.regions["cn-beijing"] = RegionCache{.ids = {"i-2", "i-3"}, .listedAt = kNow - 600};
    // A snooze that ended one second ago no longer counts, as i-3's snoozed:false in the JSON
    // shows.
    state.instances["cn-beijing/i-3"].snoozedUntil = kNow - 1;
    // These totals live only in the state, which MetricsText takes alongside the views.
    state.actions = {{"stop", 2}, {"warn", 1}};
    state.failures = {{"notify", 1}};
  }
};

// For i-1, 42 of 1024 GiB is 4.1%. At 10 GiB/h, the 32 GiB down to the 10 GiB threshold takes
// 11520 s from the reading; less the 300 s since, that is 11220 s, or 3 h 7 min. Reaching empty
// takes 15120 - 300 = 14820 s, or 4 h 7 min. i-2 has a single reading, so it gets no rate and no
// times.
TEST(Status, TableShowsReadingForecastAndWhatWasDone) {
  Fixture f;
  EXPECT_EQ(StatusTable(ViewsOf(f.file, f.state, kNow), kNow),
            "INSTANCE  REGION       LEFT    TOTAL  LEFT%  RATE      THRESHOLD     EMPTY         READ       ACTIVITY\n"
            "i-1       cn-hongkong  42 GiB  1 TiB  4.1%   10 GiB/h  in 3 h 7 min  in 4 h 7 min  5 min ago  warned 2027-01-15 07:55 UTC; snoozed until the package renews\n"
            "i-2       cn-beijing   40 GiB  1 TiB  3.9%   -         -             -             1 h ago    stopped 2027-01-15 07:00 UTC, pending confirmation\n"
            "i-3       cn-beijing   -       -      -      -         -             -             never      never read\n");
}

TEST(Status, JsonCarriesTheSameInNumbers) {
  Fixture f;
  // The true argument comes back as runInProgress. The last argument fills unlistedRegions, which
  // is empty here because cn-beijing has a cached listing.
  Result<Value> doc = ParseJson(StatusJson(ViewsOf(f.file, f.state, kNow), kNow, true,
                                           UnlistedRegions(f.file, f.state)));
  ASSERT_TRUE(doc.ok());
  // Figures are raw. The rate 2982616 is 10737418240 bytes over 3600 s, cut to whole bytes per
  // second, and i-2's threshold 54975581388 is 5% of 1 TiB with the fraction dropped. Fields with
  // no value, such as i-2's forecast, are left out, while i-3's unknown amounts print as <nil>.
  // Keys print in sorted order.
  EXPECT_EQ(PrintForm(*doc),
            "map[instances:["
            "map[activity:warned 2027-01-15 07:55 UTC; snoozed until the package renews instance:i-1 "
            "lastAction:map[action:warn at:1799999700] percentLeft:4.1 rate:2982616 read:true readAt:1799999700 "
            "readingAge:300 region:cn-hongkong remaining:45097156608 secondsToEmpty:14820 secondsToThreshold:11220 "
            "snoozed:true snoozedUntilRenewal:true threshold:10737418240 total:1099511627776] "
            "map[activity:stopped 2027-01-15 07:00 UTC, pending confirmation instance:i-2 "
            "lastAction:map[action:stop at:1799996400] percentLeft:3.9 read:true readAt:1799996400 readingAge:3600 "
            "region:cn-beijing remaining:42949672960 snoozed:false stopConfirmed:false stoppedAt:1799996400 "
            "threshold:54975581388 total:1099511627776] "
            "map[activity:never read instance:i-3 read:false region:cn-beijing remaining:<nil> snoozed:false "
            "threshold:<nil> total:<nil>]] "
            "now:1800000000 runInProgress:true schema:1 unlistedRegions:[]]");
  // A region never listed has no known instances to show: it is named instead.
  f.state.regions.clear();
  // cn-hongkong is not named, because it appears only through an instance entry and not among the
  // configured regions.
  EXPECT_EQ(UnlistedRegions(f.file, f.state), std::vector<std::string>{"cn-beijing"});
}

// This server: read 10 minutes ago at 9 GiB left; its counter, kept since, has seen 8 GiB go
// from the instant that figure covers, an hour before it, to 2 minutes ago.
struct OwnFixture : Fixture {
  // i-9 uses the Halt action, which the no-estimate cases below show is needed for an estimate.
  OwnFixture() {
    file.instances.push_back({.region = "cn-shenzhen", .id = "i-9",
                              .guard = {.threshold = bytes(kGiB), .action = config::Action::Halt}});
    InstanceState& own = state.instances["cn-shenzhen/i-9"];
    own.readAt = kNow - 600;
    own.lastRemaining = 9 * kGiB;
    own.lastTotal = 1024 * kGiB;
    // The reading at kNow - 600, less the 3600 s lag, covers kNow - 4200, where the counter stood
    // at kGiB. By kNow - 120 it reached 9 GiB, so 8 GiB went out since, and 9 - 8 leaves the 1 GiB
    // estimate. The sample at kNow - 5000 falls before that moment.
    own.counter = Counter{.interface = "eth0", .boot = "b", .raw = 8 * kGiB,
                          .samples = {{kNow - 5000, 0}, {kNow - 4200, kGiB}, {kNow - 120, 9 * kGiB}},
                          .lag = 3600, .lagAt = kNow - 600, .lagLearned = true};
  }
  std::vector<InstanceView> views() const { return ViewsOf(file, state, kNow); }
  // Dereferences the match unchecked, so the views passed in must contain i-9.
  static const InstanceView& own(const std::vector<InstanceView>& views) {
    return *std::find_if(views.begin(), views.end(), [](const InstanceView& v) { return v.id == "i-9"; });
  }
};

TEST(Status, ThisServersEstimateAndLagWithTheirAges) {
  OwnFixture f;
  const std::string table = StatusTable(f.views(), kNow);
  // Only the last line is compared: the search for '\n' starts before the trailing newline, so it
  // lands at the end of the line before. "07:50" is readAt (kNow - 600), and "2 min ago" is the
  // last sample at kNow - 120.
  EXPECT_EQ(table.substr(table.rfind('\n', table.size() - 2) + 1),
            "i-9 cn-shenzhen: estimate 1 GiB left: the service said 9 GiB at 07:50, this server has sent 8 GiB "
            "since; counter read 2 min ago; lag 1 h, learned 10 min ago\n");

  const Value doc = ParseJson(StatusJson(f.views(), kNow, false)).value();
  const List& rows = *doc.As<Map>()->at("instances").As<List>();
  const Map& own = *std::find_if(rows.begin(), rows.end(), [](const Value& r) {
                      return r.As<Map>()->at("instance") == Value("i-9");
                    })->As<Map>();
  // since is readAt minus lag (1799995800); age is kNow minus the sample time 1799999880, and
  // lagAge is kNow minus lagAt.
  EXPECT_EQ(PrintForm(own.at("estimate")),
            "map[age:120 at:1799999880 lag:3600 lagAge:600 lagAt:1799999400 lagLearned:true remaining:1073741824 "
            "sent:8589934592 since:1799995800]");
  // Only i-9 has a counter, so it alone has an estimate object.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Value& r) { return r.As<Map>()->count("estimate"); }),
            1);

  // The estimate and lag reappear as labelled gauges; each expected line only has to occur
  // somewhere, and their order is not checked.
  const std::string metrics = MetricsText(f.views(), f.state, RunSummary{.at = kNow});
  for (const char* line : {
           "traffic_guard_estimate_remaining_bytes{instance_id=\"i-9\",region=\"cn-shenzhen\"} 1073741824\n",
           "traffic_guard_estimate_timestamp_seconds{instance_id=\"i-9\",region=\"cn-shenzhen\"} 1799999880\n",
           "traffic_guard_metering_lag_seconds{instance_id=\"i-9\",region=\"cn-shenzhen\"} 3600\n",
           "traffic_guard_metering_lag_learned{instance_id=\"i-9\",region=\"cn-shenzhen\"} 1\n",
           "traffic_guard_metering_lag_timestamp_seconds{instance_id=\"i-9\",region=\"cn-shenzhen\"} 1799999400\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  }
  // i-1 has readings but no counter, so it has no estimate series.
  EXPECT_EQ(metrics.find("traffic_guard_estimate_remaining_bytes{instance_id=\"i-1\""), std::string::npos);
}

// What would show an estimate that is not this server's, or not one at all.
TEST(Status, NoEstimateWithoutAHaltALagOrAFigure) {
  // Each case starts from a fresh OwnFixture and takes away one thing the estimate needs.
  struct Case {
    const char* name;
    std::function<void(OwnFixture&)> change;
  } cases[] = {
      {"not the halt instance any more",
       [](OwnFixture& f) { f.file.instances.back().guard.action = config::Action::Stop; }},
      {"no run has worked out a lag", [](OwnFixture& f) { f.state.instances["cn-shenzhen/i-9"].counter.lag.reset(); }},
      {"a figure of 0, maybe no package", [](OwnFixture& f) { f.state.instances["cn-shenzhen/i-9"].lastRemaining = 0; }},
      {"never counted", [](OwnFixture& f) { f.state.instances["cn-shenzhen/i-9"].counter.samples.clear(); }},
  };
  for (const Case& c : cases) {
    OwnFixture f;
    c.change(f);
    const std::vector<InstanceView> views = f.views();
    EXPECT_FALSE(OwnFixture::own(views).estimate) << c.name;
    // With no estimate, the table must not mention one either.
    EXPECT_EQ(StatusTable(views, kNow).find("estimate"), std::string::npos) << c.name;
  }
}

// Reads a whole file into a string, for comparison with expected text.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixture's state, plus an idle instance whose id needs escaping in a label.
TEST(Metrics, GaugesCountersAndTheRunInPrometheusText) {
  // The id holds a double quote, a backslash and a newline: the three characters the Prometheus
  // text format escapes in label values.
  Fixture f;
  const std::string odd = "i-\"odd\\\n";
  f.file.instances.push_back({.region = "cn-hongkong", .id = odd, .guard = {.threshold = bytes(1)}});
  // Two readings with the same used figure give this instance a rate of zero.
  f.state.instances["cn-hongkong/" + odd] = InstanceState{
      .readAt = kNow, .lastRemaining = 7, .lastTotal = 8, .history = {"P", {{kNow - 600, 1, 8}, {kNow, 1, 8}}}};
  // Compared byte for byte with a stored expected file under the source tree.
  EXPECT_EQ(MetricsText(ViewsOf(f.file, f.state, kNow), f.state,
                        RunSummary{.success = true, .durationSeconds = 1.25, .at = kNow}),
            contents(TG_SOURCE_DIR "/tests/fleet/testdata/metrics.prom"));
}

TEST(Metrics, FileIsReplacedWholeOrLeftAsItWas) {
  TempDir dir;
  const std::string path = dir.path + "/traffic-guard.prom";
  ASSERT_TRUE(WriteMetricsFile(path, "a 1\n").ok());
  // The first file's inode, used to tell a rewrite in place from a replacement.
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  ASSERT_TRUE(WriteMetricsFile(path, "b 2\n").ok());
  EXPECT_EQ(contents(path), "b 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and they must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Rewritten in place, a scraper could read it half written.
  EXPECT_NE(st.st_ino, first.st_ino);
  // A single directory entry means no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  // The parent directory does not exist, so creating the temporary fails.
  const std::string gone = dir.path + "/gone/x.prom";
  Status missing = WriteMetricsFile(gone, "c 3\n");
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix; whatever follows ".tmp-"
  // in the temporary's name is not compared.
  EXPECT_EQ(missing.error().Text().rfind("metrics file: " + gone + ": create " + gone + ".tmp-", 0), 0u)
      << missing.error().Text();
}

// Anyone who can write the directory could once lay a FIFO at the temporary's name, which
// was the path plus the pid: the open then waited for a reader, past the run's deadline.
TEST(Metrics, AFifoAtAnOldTemporaryNameDoesNotHangTheWrite) {
  TempDir dir;
  const std::string path = dir.path + "/traffic-guard.prom";
  // The FIFO takes the name a temporary would get if it were the path plus the pid.
  const std::string fifo = path + ".tmp-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs in another thread, so a hang is seen by the wait_for below instead of stopping the test.
  auto write = std::async(std::launch::async, [&] { return WriteMetricsFile(path, "a 1\n"); });
  if (write.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A std::async future waits for its thread when it is destroyed, so a stuck open has to be
    // released before FAIL returns. Opening a read end without blocking lets the writer's open of
    // the FIFO complete.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck writer go
    write.wait();
    ::close(reader);
    FAIL() << "the metrics file's write waits on a FIFO";
  }
  Status s = write.get();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(contents(path), "a 1\n");
}

}  // namespace
}  // namespace tg::fleet
