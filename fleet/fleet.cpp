#include "fleet/fleet.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "client/deadline.h"
#include "common/log_line.h"
#include "fleet/notifier.h"
#include "fleet/region_check.h"
#include "fleet/report.h"
#include "fleet/state.h"

namespace tg::fleet {
namespace {

constexpr size_t kMaxConcurrentRegions = 4;

// The run's shared pieces, so each stage below takes one argument for them.
struct FleetRun {
  const config::File& file;
  const Options& options;
  Env& env;
  std::string directory;
  RunResult result;
  std::vector<PendingEvent> events;
  std::optional<Event> halt;

  void log(const std::string& message) const {
    WriteWhole(env.err, LogLine(env.now ? env.now() : std::time(nullptr), message));
  }
};

// One work list per region: its [[region]] table, if any, and its listed instances.
std::vector<RegionWork> planRegions(const config::File& file) {
  std::vector<RegionWork> works;
  auto workFor = [&works](const std::string& name) -> RegionWork& {
    for (RegionWork& w : works) {
      if (w.name == name) return w;
    }
    works.push_back(RegionWork{.name = name});
    return works.back();
  };
  for (const config::RegionEntry& r : file.regions) workFor(r.name).all = &r;
  for (const config::InstanceEntry& e : file.instances) workFor(e.region).listed.push_back(&e);
  return works;
}

// Each region takes its own entries of the state, so regions never share one.
void handOut(State& state, std::vector<RegionWork>& works) {
  for (RegionWork& w : works) {
    const std::string prefix = w.name + "/";
    for (auto it = state.instances.lower_bound(prefix);
         it != state.instances.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      w.state.insert(state.instances.extract(it++));
    }
  }
}

// Regions run side by side, a few at a time; each keeps to its own entries.
void checkRegions(std::vector<RegionWork>& works, FleetRun& run) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < works.size(); i = next++) {
      CheckRegion(works[i], run.file, run.options, run.env);
    }
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kMaxConcurrentRegions, works.size());
  for (size_t i = 1; i < count; ++i) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

void merge(std::vector<RegionWork>& works, State& state, FleetRun& run) {
  for (RegionWork& w : works) {
    if (w.failure) {
      run.log("region " + w.name + ": " + *w.failure);
      run.result.regions.push_back({w.name, *w.failure});
    }
    for (InstanceResult& r : w.results) {
      if (!run.options.dryRun || run.options.json) run.log(LogMessage(r));
      run.result.instances.push_back(std::move(r));
    }
    for (PendingEvent& e : w.events) run.events.push_back(std::move(e));
    if (w.halt && !run.halt) run.halt = w.halt;
    for (auto& [key, s] : w.state) state.instances[key] = std::move(s);
  }
}

// Notices first, then the state, then the halt's own notice: whatever the halt cuts short,
// the state already says what was done.
void notifyAndSave(LoadedState& loaded, FleetRun& run) {
  Notifier notifier(run.file, run.env, [&run](const std::string& m) { run.log(m); });
  for (const PendingEvent& e : run.events) {
    if (notifier.Send(e.event)) continue;
    // Not delivered: the notice is owed, so the next run sends it again.
    InstanceState& s = loaded.state.instances[e.key];
    if (e.event.kind == EventKind::Warn) s.warned.reset();
    if (e.event.kind == EventKind::Below) s.told.reset();
  }
  if (loaded.readable) {
    if (Status saved = SaveState(run.directory, loaded.state); !saved.ok()) {
      notifier.problems.push_back("state not saved: " + saved.error().Text());
      run.log(notifier.problems.back());
    }
  }
  if (run.halt) (void)notifier.Send(*run.halt);
  notifier.Finish();
  run.result.problems.insert(run.result.problems.end(), notifier.problems.begin(),
                             notifier.problems.end());
}

}  // namespace

int Run(const config::File& file, const Options& options, Env& env) {
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  if (!client::TimeLeft()) client::SetRunDeadline(std::chrono::steady_clock::now() + file.timeout);
  FleetRun run{.file = file,
               .options = options,
               .env = env,
               .directory = env.stateDirectory.empty() ? StateDirectory(std::getenv("STATE_DIRECTORY"))
                                                       : env.stateDirectory,
               .result = RunResult{.dryRun = options.dryRun}};
  LockOutcome lock;
  if (!options.dryRun) {
    lock = LockState(run.directory);
    if (lock.busy) {
      run.log(*lock.problem + "; this run does nothing");
      return 2;
    }
    // Guarding goes on without the lock; the state, if it cannot be saved either, is
    // reported at the end.
    if (lock.problem) run.log("cannot lock the state: " + *lock.problem);
  }
  LoadedState loaded = LoadState(run.directory, now, !options.dryRun);
  if (loaded.warning) run.log(*loaded.warning);
  if (!loaded.readable) run.result.problems.push_back(*loaded.warning);

  std::vector<RegionWork> works = planRegions(file);
  handOut(loaded.state, works);
  checkRegions(works, run);
  merge(works, loaded.state, run);
  if (!options.dryRun) notifyAndSave(loaded, run);

  if (options.json) {
    WriteWhole(env.out, JsonDocument(run.result));
  } else if (options.dryRun) {
    WriteWhole(env.out, Table(run.result.instances));
  }
  if (run.halt && !options.dryRun) LogHalt([&run](std::string_view m) { run.log(std::string(m)); }, env.halt);
  return run.result.Failed() ? 2 : 0;
}

}  // namespace tg::fleet
