/*
 * Tests how the fleet State is written, read, saved, locked and pruned in a state directory.
 * ParseState and SerializeState round-trip the JSON and refuse any shape they do not know;
 * SaveState writes state.json with mode 0600 through a temporary file, so a failed save keeps the
 * old one. LoadState reads it back with a warning and a readable flag, sets corrupt files aside,
 * and leaves files of a newer version or of another kind alone; LockState takes the directory's
 * lock and clears stale temporaries. Loading, saving and locking all refuse a directory other
 * users may change, and PruneState forgets entries unseen past thirty days or beyond
 * kMaxStateEntries.
 */
#include "fleet/state.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace tg::fleet {
namespace {

namespace fs = std::filesystem;

using tg::test_support::TempDir;

// Whole file as one string, or empty when it cannot be opened.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// False when there is no text at all.
bool contains(const std::optional<std::string>& text, const std::string& part) {
  return text && text->find(part) != std::string::npos;
}

TEST(State, RoundTripsAndRefusesStrangeShapes) {
  State s;
  s.instances["cn-hongkong/i-1"] = InstanceState{.stopToken = "tg-abc", .stopped = true, .warned = "total=10"};
  s.instances["cn-hongkong/i-2"] = InstanceState{.errors = 2};
  // An entry with nothing set is dropped on save, which is why two of three come back.
  s.instances["cn-hongkong/i-3"] = InstanceState{};  // nothing worth keeping
  Result<State> back = ParseState(SerializeState(s));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->instances.size(), 2u);
  EXPECT_EQ(back->instances["cn-hongkong/i-1"].stopToken, "tg-abc");
  EXPECT_TRUE(back->instances["cn-hongkong/i-1"].stopped);
  EXPECT_EQ(back->instances["cn-hongkong/i-2"].errors, 2);

  // A snooze, the last action and the counters are kept on their own too.
  State more;
  // An empty package is still a snooze, waiting for the next reading, so it must survive the round
  // trip.
  more.instances["r/snoozed"] = InstanceState{.snoozedPackage = ""};
  more.instances["r/until"] = InstanceState{.snoozedUntil = 99, .lastAction = "warn", .lastActionAt = 7};
  more.actions["stop"] = 3;
  more.failures["notify"] = 1;
  Result<State> kept = ParseState(SerializeState(more));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->instances["r/snoozed"].snoozedPackage, "");
  EXPECT_EQ(kept->instances["r/until"].snoozedUntil, 99);
  EXPECT_EQ(kept->instances["r/until"].lastAction, "warn");
  EXPECT_EQ(kept->instances["r/until"].lastActionAt, 7);
  EXPECT_EQ(kept->actions, (std::map<std::string, int64_t>{{"stop", 3}}));
  EXPECT_EQ(kept->failures, (std::map<std::string, int64_t>{{"notify", 1}}));

  State locked;
  // One closed rule with its port and token, and a count left; it must come back equal as a whole.
  locked.instances["r/locked"] = InstanceState{
      .lockdown = Lockdown{.rules = {ClosedRule{.ruleId = "r80", .port = "80", .token = "tg-1"}}, .left = 1}};
  Result<State> lockedBack = ParseState(SerializeState(locked));
  ASSERT_TRUE(lockedBack.ok()) << lockedBack.error().Text();
  EXPECT_EQ(lockedBack->instances["r/locked"].lockdown, locked.instances["r/locked"].lockdown);

  // Refused in turn: empty text, an array, a newer version, no instances, a stopped flag that is
  // not a bool, stopped without a stopToken, an unknown field, a negative counter, an unknown
  // counter group and a lockdown rule that has only an id.
  for (const char* bad : {"", "[]", R"({"version":5,"instances":{}})", R"({"version":1})",
                          R"({"version":1,"instances":{"a/b":{"stopped":"yes","stopToken":"t"}}})",
                          R"({"version":1,"instances":{"a/b":{"stopped":true}}})",
                          R"({"version":1,"instances":{"a/b":{"surprise":1}}})",
                          R"({"version":3,"instances":{},"counters":{"actions":{"stop":-1}}})",
                          R"({"version":3,"instances":{},"counters":{"other":{}}})",
                          // A lockdown read in part could leave a rule closed for ever.
                          R"({"version":4,"instances":{"a/b":{"lockdown":{"rules":[{"id":"r1"}]}}}})"}) {
    EXPECT_FALSE(ParseState(bad).ok()) << bad;
  }
}

TEST(State, SavedAtomicallyWithModeSixHundred) {
  TempDir dir;
  // The directory does not exist yet; SaveState has to create it.
  const std::string sub = dir.path + "/state";  // created on first save
  State s;
  s.instances["r/i"] = InstanceState{.told = "P"};
  ASSERT_TRUE(SaveState(sub, s).ok());
  struct stat st{};
  ASSERT_EQ(::stat((sub + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary was renamed into place, so only state.json remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);  // no leftovers
  // The second argument is the current time in seconds, used to stamp a corrupt file set aside.
  LoadedState loaded = LoadState(sub, 0);
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.state.instances["r/i"].told, "P");
}

TEST(State, CorruptFileIsSetAsideExceptInADryRun) {
  TempDir dir;
  std::ofstream(dir.path + "/state.json") << "{\"version\":1,\"instances\":{";
  // A dry run warns about the broken file but does not move it.
  LoadedState dry = LoadState(dir.path, 0, /*setAside=*/false);
  EXPECT_TRUE(dry.warning);
  EXPECT_TRUE(fs::exists(dir.path + "/state.json"));

  // With now at 86400 seconds, the stamp reads 1970-01-02 at midnight UTC.
  LoadedState loaded = LoadState(dir.path, 86400);
  ASSERT_TRUE(loaded.warning);
  EXPECT_NE(loaded.warning->find("set aside as " + dir.path + "/state.json.corrupt-19700102T000000Z"),
            std::string::npos) << *loaded.warning;
  // Still readable: the run starts from an empty state, and the broken text is kept under the new
  // name.
  EXPECT_TRUE(loaded.readable);
  EXPECT_TRUE(loaded.state.instances.empty());
  EXPECT_FALSE(fs::exists(dir.path + "/state.json"));
  EXPECT_TRUE(fs::exists(dir.path + "/state.json.corrupt-19700102T000000Z"));
}

TEST(StateDirectory, SystemdVariableFirstPathElseDefault) {
  // Null and empty both fall back to the default directory.
  EXPECT_EQ(StateDirectory(nullptr), "/var/lib/traffic-guard");
  EXPECT_EQ(StateDirectory(""), "/var/lib/traffic-guard");
  // Only the first path of a colon-separated list is used.
  EXPECT_EQ(StateDirectory("/var/lib/traffic-guard:/var/lib/other"), "/var/lib/traffic-guard");
}


// Whatever sits at state.json in place of a file is named, left alone, and never waited on:
// a FIFO would otherwise hold every run (and the lock) for ever.
TEST(State, WhatIsNotARegularFileIsRefusedAtOnceAndLeftAlone) {
  // Each case makes something other than a regular file at state.json.
  struct Case {
    const char* kind;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a named pipe (FIFO)", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
      {"a symbolic link", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path + "/state.json";
    c.make(path);
    // Loaded on another thread, so a load stuck opening the FIFO shows as a failure instead of
    // hanging the test.
    auto loading = std::async(std::launch::async, [&] { return LoadState(dir.path, 0); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Free the reader stuck in open() before failing, so the test ends.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << c.kind << ": LoadState waited on the file";
    }
    LoadedState loaded = loading.get();
    EXPECT_FALSE(loaded.readable) << c.kind;
    EXPECT_EQ(loaded.warning, "state file " + path + " is " + c.kind +
                                  ", not a regular file; it is left as it is: remove it or move "
                                  "it away");
    // symlink_status looks at the link itself rather than its target, so this checks that the
    // thing at the path was not removed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.kind;
  }

  TempDir dir;
  // A FIFO at the lock path is a problem to report, not a lock held by another run.
  ASSERT_EQ(::mkfifo((dir.path + "/state.lock").c_str(), 0600), 0);
  LockOutcome lock = LockState(dir.path);
  EXPECT_FALSE(lock.lock);
  EXPECT_FALSE(lock.busy);
  EXPECT_TRUE(contains(lock.problem, "lock file " + dir.path + "/state.lock is a named pipe (FIFO)"))
      << lock.problem.value_or("");
}

// A newer version may have added what this one would drop: its file is kept as it is.
TEST(State, FileOfANewerVersionIsLeftUntouched) {
  TempDir dir;
  const std::string path = dir.path + "/state.json";
  // Version 5 and the unknown "paused" field are both things this reader would lose on a rewrite.
  const std::string newer = R"({"version":5,"instances":{"r/i":{"stopToken":"t","stopped":true,"paused":1}}})";
  std::ofstream(path) << newer;
  // Whether or not a corrupt file would be set aside, a newer one is never moved.
  for (bool setAside : {true, false}) {
    LoadedState loaded = LoadState(dir.path, 86400, setAside);
    EXPECT_FALSE(loaded.readable);
    EXPECT_EQ(loaded.warning, "state file " + path +
                                  " was written by a newer version of traffic-guard (file version "
                                  "5; this one reads up to 4); it is left untouched and nothing is "
                                  "remembered this run: run the newer traffic-guard");
    EXPECT_TRUE(loaded.state.instances.empty());
  }
  EXPECT_EQ(contents(path), newer);
  // No copy was made beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // Today's files say version 1, the first files said nothing: both are version 1.
  for (const char* older : {R"({"instances":{"r/i":{"told":"P"}}})",
                            R"({"version":1,"instances":{"r/i":{"told":"P"}}})"}) {
    std::ofstream(path, std::ios::trunc) << older;
    LoadedState loaded = LoadState(dir.path, 86400);
    EXPECT_TRUE(loaded.readable) << older;
    EXPECT_FALSE(loaded.warning) << *loaded.warning;
    EXPECT_EQ(loaded.state.instances["r/i"].told, "P") << older;
  }
  // This code writes version 4.
  EXPECT_NE(SerializeState(State{}).find(R"("version":4)"), std::string::npos);
}

// What the state says decides what is stopped and started: a directory that others may
// change is used for nothing, by loading, saving and locking alike.
TEST(State, DirectoryOthersMayChangeIsRefused) {
  // Each mode lets group or other write, including 1777 with its sticky bit and 0720.
  for (mode_t mode : {0770, 0707, 0777, 01777, 0720}) {
    TempDir dir;
    std::ofstream(dir.path + "/state.json") << R"({"version":1,"instances":{}})";
    ASSERT_EQ(::chmod(dir.path.c_str(), mode), 0);
    char shown[8];
    // Four octal digits, so 0770 shows as 0770 and 01777 as 1777.
    std::snprintf(shown, sizeof shown, "%04o", mode);
    const std::string want = "state directory " + dir.path + ": permissions " + shown +
                             " let other users change which instances are stopped and started: "
                             "run chmod 700 " + dir.path;
    LoadedState loaded = LoadState(dir.path, 0);
    EXPECT_FALSE(loaded.readable) << shown;
    EXPECT_EQ(loaded.warning, want);
    Status saved = SaveState(dir.path, State{});
    ASSERT_FALSE(saved.ok()) << shown;
    EXPECT_EQ(saved.error().Text(), want);
    LockOutcome lock = LockState(dir.path);
    EXPECT_FALSE(lock.lock);
    EXPECT_FALSE(lock.busy);
    EXPECT_EQ(lock.problem, want);
    // Nothing in the directory was touched.
    EXPECT_EQ(contents(dir.path + "/state.json"), R"({"version":1,"instances":{}})");
  }
  // Modes where only the owner can write are all accepted.
  for (mode_t mode : {0700, 0750, 0755}) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), mode), 0);
    EXPECT_TRUE(LoadState(dir.path, 0).readable) << std::oct << mode;
    EXPECT_TRUE(LockState(dir.path).lock) << std::oct << mode;
    EXPECT_TRUE(SaveState(dir.path, State{}).ok()) << std::oct << mode;
  }

  TempDir dir;
  // Picks an owner that is neither root nor the current user: 4242 when running as root, else
  // root, which only root can give away.
  const uid_t other = ::geteuid() == 0 ? 4242 : 0;
  // Without root the chown fails, or the owner would be root and allowed, so there is no case to
  // test.
  if (::chown(dir.path.c_str(), other, static_cast<gid_t>(-1)) != 0 || other == 0) {
    GTEST_SKIP() << "a directory of another user needs root to make";
  }
  LoadedState loaded = LoadState(dir.path, 0);
  EXPECT_FALSE(loaded.readable);
  EXPECT_EQ(loaded.warning, "state directory " + dir.path +
                                ": owned by uid 4242, not by root or the user running "
                                "traffic-guard (uid 0); its owner could change which instances "
                                "are stopped and started: run chown root " + dir.path);
}

TEST(State, LockRemovesTemporariesOfSavesThatDied) {
  TempDir dir;
  // Temporaries carry the saving process's id after tmp-.
  const std::string old = dir.path + "/state.json.tmp-4242";
  const std::string fresh = dir.path + "/state.json.tmp-4343";
  const std::string aside = dir.path + "/state.json.corrupt-19700101T000000Z";
  for (const std::string& path : {old, fresh, aside}) std::ofstream(path) << "{";
  // Access and modification times an hour back make old and aside look abandoned; fresh keeps the
  // current time.
  const timespec hourAgo[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), hourAgo, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, aside.c_str(), hourAgo, 0), 0);

  LockOutcome lock = LockState(dir.path);
  ASSERT_TRUE(lock.lock) << lock.problem.value_or("");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));  // may be another run's save under way
  // Hour-old but not a temporary, so it stays.
  EXPECT_TRUE(fs::exists(aside));  // kept for whoever looks into what went wrong
}

// A save cut short (here: a file size limit, which holds even for root) must leave the
// previous state whole, or the next run forgets which instances it stopped.
TEST(State, SaveCutShortKeepsThePreviousState) {
  TempDir dir;
  State before;
  before.instances["cn-hongkong/i-1"] = InstanceState{.stopToken = "tg-abc", .stopped = true};
  ASSERT_TRUE(SaveState(dir.path, before).ok());
  const std::string saved = contents(dir.path + "/state.json");

  State after = before;
  // A hundred more entries make the new file far larger than the old one.
  for (int i = 0; i < 100; ++i) {
    after.instances["cn-hongkong/i-" + std::to_string(100 + i)] = InstanceState{.warned = "P"};
  }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Allows the old file's size plus 16 bytes, so the new file cannot be written in full.
  const rlimit small{.rlim_cur = saved.size() + 16, .rlim_max = limit.rlim_max};
  // Ignoring SIGXFSZ makes an oversize write fail with an error instead of ending the process.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status failed = SaveState(dir.path, after);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(failed.ok());
  // The error text from the failed write is passed through.
  EXPECT_NE(failed.error().Text().find("file too large"), std::string::npos) << failed.error().Text();
  LoadedState loaded = LoadState(dir.path, 0);
  EXPECT_FALSE(loaded.warning) << *loaded.warning;
  EXPECT_TRUE(loaded.state.instances["cn-hongkong/i-1"].stopped);
  EXPECT_EQ(loaded.state.instances["cn-hongkong/i-1"].stopToken, "tg-abc");
  // The partial temporary was removed, leaving only the old state.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(State, PruneForgetsWhatNoRunHasSeenForThirtyDays) {
  // Day 100, so thirty days back is still after the epoch.
  const std::time_t now = 100 * 86400;
  State s;
  struct Case {
    const char* key;
    std::time_t lastSeen;
    bool kept;
  } cases[] = {
      {"r/now", now, true},
      {"r/29-days", now - 29 * 86400, true},
      {"r/30-days", now - 30 * 86400, true},
      {"r/30-days-and-a-second", now - 30 * 86400 - 1, false},
      {"r/never-marked", 0, true},  // counts as seen now
  };
  // errors = 1 gives every entry something worth keeping, so only its age decides.
  for (const Case& c : cases) s.instances[c.key] = InstanceState{.errors = 1, .lastSeen = c.lastSeen};
  PruneState(s, now);
  for (const Case& c : cases) EXPECT_EQ(s.instances.count(c.key), c.kept ? 1u : 0u) << c.key;
  // A zero lastSeen is replaced with now, starting the clock.
  EXPECT_EQ(s.instances["r/never-marked"].lastSeen, now);

  // Past the cap the least recently seen go, whatever their age.
  State big;
  // kMaxStateEntries entries a day old, plus two older ones below, go two over the cap.
  for (size_t i = 0; i < kMaxStateEntries; ++i) {
    big.instances["r/i-" + std::to_string(i)] = InstanceState{.errors = 1, .lastSeen = now - 86400};
  }
  big.instances["r/oldest"] = InstanceState{.errors = 1, .lastSeen = now - 20 * 86400};
  big.instances["r/older"] = InstanceState{.errors = 1, .lastSeen = now - 10 * 86400};
  PruneState(big, now);
  EXPECT_EQ(big.instances.size(), kMaxStateEntries);
  EXPECT_FALSE(big.instances.count("r/oldest"));
  // The two least recently seen go, though both are well under thirty days.
  EXPECT_FALSE(big.instances.count("r/older"));
}

// When an entry was last seen travels through the file; an older file's entries, which never
// said, are taken as seen at load so that nothing is forgotten at once.
TEST(State, LastSeenIsKeptAndOlderFilesStartTheClockAtLoad) {
  TempDir dir;
  State s;
  s.instances["r/i"] = InstanceState{.told = "P", .lastSeen = 1700000000};
  ASSERT_TRUE(SaveState(dir.path, s).ok());
  // A saved lastSeen comes back as written, not replaced by the load time.
  EXPECT_EQ(LoadState(dir.path, 1800000000).state.instances["r/i"].lastSeen, 1700000000);

  // A version 1 file with no lastSeen for its entry.
  std::ofstream(dir.path + "/state.json", std::ios::trunc)
      << R"({"version":1,"instances":{"r/i":{"stopToken":"t","stopped":true}}})";
  LoadedState loaded = LoadState(dir.path, 1800000000);
  EXPECT_EQ(loaded.state.instances["r/i"].lastSeen, 1800000000);
  PruneState(loaded.state, 1800000000);
  // Stamped at load, the entry is kept by a prune at that same time even though the file never
  // said when it was seen.
  EXPECT_TRUE(loaded.state.instances["r/i"].stopped);

  // A negative lastSeen and one that is not a number are both refused.
  EXPECT_FALSE(ParseState(R"({"version":1,"instances":{"r/i":{"told":"P","lastSeen":-1}}})").ok());
  EXPECT_FALSE(ParseState(R"({"version":1,"instances":{"r/i":{"told":"P","lastSeen":"x"}}})").ok());
}

}  // namespace
}  // namespace tg::fleet
