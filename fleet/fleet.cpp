#include "fleet/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <ostream>

#include "client/deadline.h"
#include "common/log_line.h"
#include "swas/api.h"
#include "swas/service.h"
#include "fleet/metrics.h"
#include "fleet/instance.h"
#include "fleet/run_stages.h"
#include "fleet/report.h"
#include "fleet/snooze.h"
#include "fleet/state.h"
#include "fleet/status.h"

namespace tg::fleet {
namespace {

using namespace internal;

// The configuration file as it is now, so a change to it lists every region again.
std::string configStamp(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

// After the state is saved and before any halt; a file that cannot be written is a problem
// of the run, never a reason to decide otherwise.
void writeMetrics(const State& state, FleetRun& run, std::chrono::steady_clock::time_point started) {
  if (!run.file.metricsFile) return;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const int64_t now = run.env.now ? run.env.now() : std::time(nullptr);
  const RunSummary summary{.success = !run.result.Failed(), .durationSeconds = took.count(), .at = now};
  Status written = WriteMetricsFile(*run.file.metricsFile,
                                    MetricsText(ViewsOf(run.file, state, now), state, summary));
  if (!written.ok()) {
    run.log(Priority::Error, written.error().Text());
    run.result.problems.push_back(written.error().Text());
  }
}

// The service refusing for its rate is not an error until it goes on: then it is told once.
void countThrottling(const std::vector<RegionWork>& works, State& state, FleetRun& run) {
  const bool throttled = std::any_of(works.begin(), works.end(), [](const RegionWork& w) { return w.throttled; });
  int64_t& runs = state.throttledRuns["*"];
  runs = throttled ? runs + 1 : 0;
  if (runs == kPersistentErrorRuns) {
    run.events.push_back({Event{.kind = EventKind::Error,
                                .instance = kRegionItself,
                                .region = "*",
                                .detail = "throttled by the service for " + std::to_string(runs) +
                                          " runs in a row: another program may share the "
                                          "account's API quota"},
                          StateKey("*", kRegionItself)});
  }
}

// "the account", or "account NAME" where the file names its accounts.
std::string accountLabel(const config::File& file, size_t account) {
  const std::string& name = file.accounts[account].name;
  return name.empty() ? "the account" : "account " + name;
}

// Each account has its own call quota with the service, and a refusal of its key stops only
// its own regions: the other accounts go on.
struct Accounts {
  std::deque<CallQuota> quotas;
  std::deque<AccountRefusal> refusals;
  std::vector<RegionContext> contexts;

  Accounts(const FleetRun& run, State& state) {
    const config::File& file = run.file;
    for (const config::Account& a : file.accounts) {
      quotas.emplace_back(file.apiCallsPerMinute, state.calls[a.keys.id],
                          run.env.quotaClock.value_or(SystemQuotaClock()));
      refusals.emplace_back();
      contexts.push_back(RegionContext{.file = file, .options = run.options, .env = run.env,
                                       .quota = &quotas.back(), .account = &refusals.back(),
                                       .now = run.now, .configStamp = configStamp(file.path)});
    }
  }

  // Said once per account, before each region's own row.
  void logRefusals(const FleetRun& run) const {
    for (size_t i = 0; i < refusals.size(); ++i) {
      if (auto refused = refusals[i].Get()) {
        run.log(Priority::Error, accountLabel(run.file, i) + " was refused: " + *refused +
                "; the run ends early to spare its API quota");
      }
    }
  }

  void keepLedgers(const config::File& file, State& state) const {
    for (size_t i = 0; i < quotas.size(); ++i) state.calls[file.accounts[i].keys.id] = quotas[i].Ledger();
  }
};

// Whether the run may go on; `haltOnly` when another run holds the state. A halt never
// waits on the state: the machine is read, told and halted all the same, and whatever else
// is left to the run that holds it.
bool lock(LockOutcome& lock, FleetRun& run, bool& haltOnly) {
  lock = LockState(run.directory);
  if (lock.busy) {
    const bool halts = std::any_of(run.file.instances.begin(), run.file.instances.end(),
                                   [](const config::InstanceEntry& e) { return e.guard.action == config::Action::Halt; });
    run.log(Priority::Error, *lock.problem + (halts ? "; only a halt is carried out" : "; this run does nothing"));
    haltOnly = halts;
    return halts;
  }
  // Guarding goes on without the lock; the state, if it cannot be saved either, is
  // reported at the end.
  if (lock.problem) run.log(Priority::Warning, "cannot lock the state: " + *lock.problem);
  return true;
}

// A dry run changes nothing, but its calls count against the account's quota all the same:
// the ledger alone is kept, when the state is free to take it.
void keepDryRunCalls(const Accounts& accounts, FleetRun& run) {
  LockOutcome held = LockState(run.directory);
  if (!held.lock) return;
  LoadedState loaded = LoadState(run.directory, run.now, /*setAside=*/false);
  if (!loaded.readable) return;
  accounts.keepLedgers(run.file, loaded.state);
  if (Status saved = SaveState(run.directory, loaded.state); !saved.ok()) {
    run.log(Priority::Warning, "the calls of this dry run are not counted: " + saved.error().Text());
  }
}

// The halt comes after everything else. One that failed leaves this machine spending
// traffic, so a run otherwise done is done only in part.
int haltLast(FleetRun& run, int status) {
  if (!run.halt || run.options.dryRun) return status;
  const bool halted = LogHalt([&run](Priority p, std::string_view m) { run.log(p, std::string(m)); }, run.env.halt);
  return !halted && status == kExitDone ? kExitPartly : status;
}

}  // namespace

std::string EndpointFor(const config::File& file, const std::string& region) {
  for (const config::RegionEntry& r : file.regions) {
    if (r.name == region && r.endpoint) return *r.endpoint;
  }
  if (file.endpoint) return *file.endpoint;
  return swas::DefaultEndpoint(region);
}

int Run(const config::File& file, const Options& options, Env& env) {
  const auto started = std::chrono::steady_clock::now();
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  if (!client::TimeLeft()) client::SetRunDeadline(std::chrono::steady_clock::now() + file.timeout);
  FleetRun run{.file = file,
               .options = options,
               .env = env,
               .directory = env.stateDirectory.empty() ? StateDirectory(std::getenv("STATE_DIRECTORY"))
                                                       : env.stateDirectory,
               .now = now,
               .result = RunResult{.dryRun = options.dryRun}};
  LockOutcome held;
  bool haltOnly = false;
  if (!options.dryRun && !lock(held, run, haltOnly)) return kExitUndecided;
  const bool keeps = !options.dryRun && !haltOnly;  // acts on and writes the state
  LoadedState loaded = LoadState(run.directory, now, keeps);
  if (loaded.warning) run.log(loaded.readable ? Priority::Warning : Priority::Error, *loaded.warning);
  if (!loaded.readable) run.result.problems.push_back(*loaded.warning);

  Accounts accounts(run, loaded.state);
  std::vector<RegionWork> works = PlanRegions(file);
  HandOut(loaded.state, works);
  CheckAndAct(works, accounts.contexts, loaded, run, keeps);
  // Said once, before each region's own row.
  accounts.logRefusals(run);
  Merge(works, loaded.state, run);
  if (keeps) {
    QueueOwed(loaded.state, run);
    countThrottling(works, loaded.state, run);
    accounts.keepLedgers(file, loaded.state);
    PruneState(loaded.state, now);
  }
  if (haltOnly) run.events.clear();  // the run that holds the state tells of the rest
  if (!options.dryRun) NotifyAndSave(loaded, run, keeps);
  if (options.dryRun) keepDryRunCalls(accounts, run);
  // Written after the halt has started: nothing a file system does may delay the halt.
  const bool halting = run.halt && !options.dryRun;
  if (keeps && !halting) writeMetrics(loaded.state, run, started);

  if (options.json) {
    WriteWhole(env.out, JsonDocument(run.result));
  } else if (options.dryRun) {
    WriteWhole(env.out, Table(run.result.instances));
  }
  int status = haltLast(run, ExitStatus(run.result));
  if (keeps && halting) {
    writeMetrics(loaded.state, run, started);
    if (status == kExitDone && run.result.Failed()) status = kExitPartly;
  }
  return status;
}

}  // namespace tg::fleet
