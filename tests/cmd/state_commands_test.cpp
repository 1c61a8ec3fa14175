/*
 * Holds the state lock as a run in progress would, then runs the snooze command with a fake sleep
 * that can drop that lock after a set number of calls. Each case checks the exit status, the
 * standard output, the tail of the error output, and whether the saved state now holds the
 * instance. STATE_DIRECTORY points the command at the case's own state directory and is unset
 * before the next case.
 */
#include "cmd/state_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fleet/state.h"
#include "tests/support/temp_dir.h"

namespace tg::cmd {
namespace {

using tg::test_support::TempDir;

// A snooze typed while a run holds the state waits for it, as long as a run may last, and
// changes nothing when it never ends.
TEST(RunStateCommand, ASnoozeWaitsForTheRunInProgress) {
  // One snooze attempt: how long the run keeps the lock and what the command must then report.
  struct Case {
    const char* name;
    int releaseAfter;  // sleeps until the run ends; -1: never
    int status;
    std::string out, errEnd;
  } cases[] = {
      {"run ends", 3, 0,
       "i-1 (cn-hongkong): snoozed until the package renews\nto end it: traffic-guard --config CONFIG --unsnooze i-1\n",
       "waiting for the run in progress to end\n"},
      {"run outlasts its deadline", -1, 2, "", "; nothing changed\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string config = dir.path + "/tg.toml";
    std::ofstream(config) << "access_key_id = \"AK\"\naccess_key_secret = \"SK\"\ntimeout = 5\n"
                             "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\n"
                             "action = \"stop\"\n";
    ::chmod(config.c_str(), 0600);
    const std::string stateDir = dir.path + "/state";
    ::setenv("STATE_DIRECTORY", stateDir.c_str(), 1);
    // Taking the lock here stands for the run; the optional is empty if it could not be taken, and
    // resetting it releases the lock.
    std::optional<fleet::StateLock> run = fleet::LockState(stateDir).lock;
    ASSERT_TRUE(run);
    int sleeps = 0;
    std::ostringstream out, err;
    // Each sleep is counted; when the count reaches releaseAfter the lock is dropped. A value of
    // -1 is never reached, since the count starts at 1.
    Env env{.out = out, .err = err, .sleep = [&](std::chrono::seconds) {
              if (++sleeps == c.releaseAfter) run.reset();
            }};
    Options o{.mode = Options::Mode::Snooze, .configPath = config, .snoozeTarget = "i-1"};
    EXPECT_EQ(RunStateCommand(o, env), c.status) << c.name << ": " << err.str();
    std::string expectedOut = c.out;
    // The unsnooze hint names the config file actually used, so the six-letter placeholder is
    // swapped for the temporary path.
    if (const size_t at = expectedOut.find("CONFIG"); at != std::string::npos) expectedOut.replace(at, 6, config);
    EXPECT_EQ(out.str(), expectedOut) << c.name;
    EXPECT_TRUE(err.str().ends_with(c.errEnd)) << c.name << ": " << err.str();
    // The state is keyed as region/id, so a recorded snooze shows up under "cn-hongkong/i-1".
    const bool snoozed = fleet::LoadState(stateDir, 0).state.instances.count("cn-hongkong/i-1") != 0;
    EXPECT_EQ(snoozed, c.status == 0) << c.name;
    if (c.releaseAfter < 0) {
      // With the lock never released, the count shows how many sleeps the wait allowed before
      // giving up.
      EXPECT_EQ(sleeps, 15) << c.name;  // the file's timeout and 10 s
    }
    ::unsetenv("STATE_DIRECTORY");
  }
}

}  // namespace
}  // namespace tg::cmd
