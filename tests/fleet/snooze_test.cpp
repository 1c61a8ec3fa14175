/*
 * Tests Snooze and Unsnooze, which mark instances in a State as snoozed either until their traffic
 * package renews or for a length in seconds, and answer one line per instance plus how to end it.
 * The instances come from the config file's own list and from each region's last listing kept in
 * the state, found under the region's account. ParseSnoozeLength reads the user's length into
 * nullopt for renewal or a number of seconds.
 */
#include "fleet/snooze.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fleet/status.h"

namespace tg::fleet {
namespace {

// An amount whose text is just its decimal number.
config::Amount bytes(int64_t n) { return config::Amount{.bytes = n, .text = std::to_string(n)}; }

// Times are shown in local time; the tests read them in UTC.
struct Utc {
  // Sets TZ for the whole process, so every later local time in these tests reads as UTC.
  Utc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// One instance named in the file and one region guarded as a whole; the path holds a space so the
// shell quoting shows.
config::File fleetFile() {
  config::File f{.path = "/etc/traffic guard.toml"};
  f.instances.push_back({.region = "cn-hongkong", .id = "i-1", .guard = {.threshold = bytes(10)}});
  f.regions.push_back({.name = "cn-beijing", .guard = {.threshold = bytes(10)}});
  return f;
}

TEST(Snooze, NamesOneInstanceOrEveryKnownOneAndSaysHowToEndIt) {
  Utc utc;
  State state;
  // The region's listing knows only i-2.
  state.regions["cn-beijing"].ids = {"i-2"};
  // i-3 is known only from an earlier state entry, whose warned package is carried over.
  state.instances["cn-beijing/i-3"] = InstanceState{.warned = "pkg-3"};  // from a listing before
  // A region's own entry ends in "*" and is never an instance to snooze.
  state.instances["cn-beijing/*"] = InstanceState{.errors = 1};          // the region's own entry
  const config::File f = fleetFile();

  // "all" with no length snoozes until renewal, stamping now as 1000.
  Result<std::vector<std::string>> said = Snooze(state, f, "all", std::nullopt, 1000);
  ASSERT_TRUE(said.ok()) << said.error().Text();
  // The last line quotes the path so it can be pasted into a shell.
  EXPECT_EQ(*said, (std::vector<std::string>{
                       "i-1 (cn-hongkong): snoozed until the package renews",
                       "i-2 (cn-beijing): snoozed until the package renews",
                       "i-3 (cn-beijing): snoozed until the package renews",
                       "to end it: traffic-guard --config '/etc/traffic guard.toml' --unsnooze all"}));
  // The package is known where a reading left it, else taken from the next reading.
  EXPECT_EQ(state.instances["cn-beijing/i-3"].snoozedPackage, "pkg-3");
  // Nothing has read i-1's package yet, so it is left empty for the next reading to fill.
  EXPECT_EQ(state.instances["cn-hongkong/i-1"].snoozedPackage, "");
  EXPECT_EQ(state.instances["cn-hongkong/i-1"].lastSeen, 1000);  // not forgotten as unseen
  EXPECT_FALSE(Snoozed(state.instances["cn-beijing/*"]));

  // 1000 + 6 × 3600 = 22600 seconds, 6 h 16 min 40 s after the epoch, shown to the minute as
  // 06:16.
  said = Snooze(state, f, "i-2", 6 * 3600, 1000);
  ASSERT_TRUE(said.ok());
  EXPECT_EQ((*said)[0], "i-2 (cn-beijing): snoozed until 1970-01-01 06:16 UTC");
  // A snooze with a length sets no package to wait for.
  EXPECT_FALSE(state.instances["cn-beijing/i-2"].snoozedPackage);

  said = Unsnooze(state, f, "i-1");
  ASSERT_TRUE(said.ok());
  EXPECT_EQ(*said, std::vector<std::string>{"i-1 (cn-hongkong): snooze ended; guarded again from the next run"});
  EXPECT_EQ(*Unsnooze(state, f, "i-1"), std::vector<std::string>{"i-1 (cn-hongkong): not snoozed"});
  // After i-1 was ended, "all" ends only i-2 and i-3.
  EXPECT_EQ(Unsnooze(state, f, "all")->size(), 2u);  // i-2 and i-3; i-1 is not mentioned
  EXPECT_EQ(*Unsnooze(state, f, "all"), std::vector<std::string>{"no instance was snoozed"});
}

// A region of a named account keeps its listing under that account: the snooze and the
// status find it there, as the run that listed it left it.
TEST(Snooze, ARegionOfANamedAccountIsFoundUnderItsOwnListing) {
  State state;
  // Account 1 is named "ops", so the region's listing lives under RegionKey with that name.
  config::File f{.path = "/etc/tg.toml", .accounts = {{.name = ""}, {.name = "ops"}}};
  f.regions.push_back({.name = "cn-beijing", .account = 1, .guard = {.threshold = bytes(10)}});
  state.regions[RegionKey("cn-beijing", "ops")] = RegionCache{.ids = {"i-2"}, .listedAt = 1};
  Result<std::vector<std::string>> said = Snooze(state, f, "all", std::nullopt, 1000);
  ASSERT_TRUE(said.ok()) << said.error().Text();
  EXPECT_EQ((*said)[0], "i-2 (cn-beijing): snoozed until the package renews");
  // Found under its account's key, the region does not count as unlisted.
  EXPECT_TRUE(UnlistedRegions(f, state).empty());
  EXPECT_EQ(ViewsOf(f, state, 1000).size(), 1u);
}

TEST(Snooze, AnIdTheFileDoesNotGuardIsRefused) {
  State state;
  config::File f = fleetFile();
  // i-9 is neither in the file nor in any listing.
  Result<std::vector<std::string>> said = Snooze(state, f, "i-9", std::nullopt, 0);
  ASSERT_FALSE(said.ok());
  EXPECT_EQ(said.error().Text(),
            "i-9 is not an instance that /etc/traffic guard.toml guards, nor in the last listing of "
            "a region with instances = \"all\": check the id, or run traffic-guard --config "
            "'/etc/traffic guard.toml' once so the region is listed");
  // A refused snooze leaves the state as it was.
  EXPECT_TRUE(state.instances.empty());
  f.instances.clear();
  // With no named instance and no listing, "all" names nothing and is refused.
  EXPECT_FALSE(Snooze(state, f, "all", std::nullopt, 0).ok());
}

TEST(ParseSnoozeLength, RenewalOrAPositiveDuration) {
  EXPECT_EQ(*ParseSnoozeLength("renewal"), std::nullopt);
  EXPECT_EQ(*ParseSnoozeLength("1h30min"), 5400);
  // Empty, zero, a space before the unit, a word and a capitalised "renewal" are each refused with
  // the same message.
  for (const char* bad : {"", "0h", "6 h", "forever", "Renewal"}) {
    Result<std::optional<int64_t>> length = ParseSnoozeLength(bad);
    ASSERT_FALSE(length.ok()) << bad;
    EXPECT_EQ(length.error().Text(), std::string("snooze length \"") + bad +
                                         "\": must be \"renewal\" or a duration such as \"6h\", "
                                         "\"2d\" or \"1h30min\"");
  }
}

}  // namespace
}  // namespace tg::fleet
