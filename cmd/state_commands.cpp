/*
 * Runs --status, --snooze and --unsnooze on the state directory without calling the service.
 * RunStateCommand loads the configuration file, finds the state directory and the current time,
 * and hands them to status or snooze. status reads the state without taking the lock. snooze waits
 * for the lock, loads the state, changes it and saves it before printing anything. Every failure
 * is one "traffic-guard:" line on env.err and exit status 2.
 */
#include "cmd/state_commands.h"

#include <cstdlib>
#include <ostream>
#include <thread>

#include "config/config.h"
#include "fleet/snooze.h"
#include "fleet/state.h"
#include "fleet/status.h"

namespace tg::cmd {
namespace {

// Returning 2 lets each caller end with "return failed(...)" in one step.
int failed(Env& env, const std::string& text) {
  WriteWhole(env.err, "traffic-guard: " + text + "\n");
  return 2;
}

int status(const config::File& file, const Options& o, const std::string& directory, Env& env,
           int64_t now) {
  fleet::LoadedState loaded = fleet::LoadState(directory, now, /*setAside=*/false);
  // An unreadable state ends the command, while a readable state that still has a warning is shown
  // with that warning printed first.
  if (!loaded.readable) return failed(env, *loaded.warning);
  if (loaded.warning) WriteWhole(env.err, "traffic-guard: " + *loaded.warning + "\n");
  // The status shows the state as the last save left it, which a save replaces whole.
  const bool busy = fleet::RunInProgress(directory);
  const std::vector<fleet::InstanceView> views = fleet::ViewsOf(file, loaded.state, now);
  const std::vector<std::string> unlisted = fleet::UnlistedRegions(file, loaded.state);
  // In JSON the in-progress flag and the unlisted regions go into the document. The text form
  // reports them as lines on env.err and env.out below.
  if (o.json) {
    WriteWhole(env.out, fleet::StatusJson(views, now, busy, unlisted));
    return 0;
  }
  if (busy) WriteWhole(env.err, "traffic-guard: a run is in progress; shown as the last run left it\n");
  std::string text = fleet::StatusTable(views, now);
  for (const std::string& region : unlisted) {
    text += "region " + region + ": instances = \"all\", not listed by any run yet\n";
  }
  WriteWhole(env.out, text);
  return 0;
}

// A run in progress holds the lock for its deadline at most: waited for, so a snooze typed
// while the timer's run is on is not refused. It never waits past that.
fleet::LockOutcome lockWaiting(const std::string& directory, std::chrono::seconds most, Env& env) {
  fleet::LockOutcome held = fleet::LockState(directory);
  // The lock is retried once a second for at most `most` seconds; the message is printed once,
  // before the first wait. With a timeout of 30s, snooze passes 40s, so the lock is tried up to 41
  // times.
  for (std::chrono::seconds waited{0}; held.busy && waited < most; waited += std::chrono::seconds(1)) {
    if (waited.count() == 0) WriteWhole(env.err, "traffic-guard: waiting for the run in progress to end\n");
    // When set, env.sleep replaces the real one-second sleep.
    if (env.sleep) {
      env.sleep(std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    held = fleet::LockState(directory);
  }
  return held;
}

int snooze(const config::File& file, const Options& o, const std::string& directory, Env& env,
           int64_t now) {
  std::optional<int64_t> length;
  // The length is parsed before the lock is taken, so a bad duration fails at once without waiting
  // for a run. With no length given, length stays empty.
  if (o.mode == Options::Mode::Snooze && o.snoozeLength) {
    Result<std::optional<int64_t>> parsed = fleet::ParseSnoozeLength(*o.snoozeLength);
    if (!parsed.ok()) return failed(env, parsed.error().Text());
    length = *parsed;
  }
  // This waits the run's timeout plus ten seconds, which is longer than the lock is held, by the
  // comment above lockWaiting.
  fleet::LockOutcome held = lockWaiting(directory, file.timeout + std::chrono::seconds(10), env);
  if (!held.lock) return failed(env, "cannot lock the state: " + held.problem.value_or("") + "; nothing changed");
  // The state is loaded only once the lock is held, so a run that ends while this command waits
  // cannot save over the change.
  fleet::LoadedState loaded = fleet::LoadState(directory, now);
  if (!loaded.readable) return failed(env, *loaded.warning + "; nothing changed");
  if (loaded.warning) WriteWhole(env.err, "traffic-guard: " + *loaded.warning + "\n");
  // Snooze and Unsnooze change loaded.state in place and return the lines to print.
  Result<std::vector<std::string>> said =
      o.mode == Options::Mode::Snooze ? fleet::Snooze(loaded.state, file, o.snoozeTarget, length, now)
                                      : fleet::Unsnooze(loaded.state, file, o.snoozeTarget);
  if (!said.ok()) return failed(env, said.error().Text());
  // The lines are printed only after a successful save, so a failed save reports that nothing
  // changed and shows none of them.
  if (Status saved = fleet::SaveState(directory, loaded.state); !saved.ok()) {
    return failed(env, "state not saved, so nothing changed: " + saved.error().Text());
  }
  std::string text;
  for (const std::string& line : *said) text += line + "\n";
  WriteWhole(env.out, text);
  return 0;
}

}  // namespace

int RunStateCommand(const Options& o, Env& env) {
  Result<config::File> file = config::Load(*o.configPath);
  if (!file.ok()) return failed(env, ConfigProblem(file.error(), *o.configPath, ::geteuid() == 0));
  const std::string directory = fleet::StateDirectory(std::getenv("STATE_DIRECTORY"));
  // env.now replaces the system clock when set.
  const int64_t now = env.now ? env.now() : std::time(nullptr);
  if (o.mode == Options::Mode::Status) return status(*file, o, directory, env, now);
  return snooze(*file, o, directory, env, now);
}

}  // namespace tg::cmd
