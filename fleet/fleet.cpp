#include "fleet/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "client/deadline.h"
#include "common/log_line.h"
#include "swas/api.h"
#include "swas/service.h"
#include "fleet/notifier.h"
#include "fleet/metrics.h"
#include "fleet/instance.h"
#include "fleet/region_check.h"
#include "fleet/report.h"
#include "fleet/snooze.h"
#include "fleet/state.h"
#include "fleet/status.h"

namespace tg::fleet {
namespace {

constexpr size_t kMaxConcurrentRegions = 4;

// The run's shared pieces, so each stage below takes one argument for them.
struct FleetRun {
  const config::File& file;
  const Options& options;
  Env& env;
  std::string directory;
  std::time_t now = 0;
  RunResult result;
  std::vector<PendingEvent> events;
  std::optional<Event> halt;

  void log(Priority priority, const std::string& message) const {
    WriteWhole(env.err, LogLine(env.journal, priority, env.now ? env.now() : std::time(nullptr), message));
  }
};

// The configuration file as it is now, so a change to it lists every region again.
std::string configStamp(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

// One work list per region and account: its [[region]] table, if any, and its listed instances.
std::vector<RegionWork> planRegions(const config::File& file) {
  std::vector<RegionWork> works;
  auto workFor = [&](const std::string& name, size_t account) -> RegionWork& {
    for (RegionWork& w : works) {
      if (w.name == name && w.account == account) return w;
    }
    works.push_back(RegionWork{
        .name = name, .account = account, .stateName = RegionKey(name, file.accounts[account].name)});
    return works.back();
  };
  for (const config::RegionEntry& r : file.regions) workFor(r.name, r.account).all = &r;
  for (const config::InstanceEntry& e : file.instances) workFor(e.region, e.account).listed.push_back(&e);
  return works;
}

// Each region takes its own entries of the state, so regions never share one. Instance ids
// are unique across accounts, so their entries are keyed by region alone and survive a move
// into an [[account]] table. Where two accounts share a region, each takes the entries of
// the instances it knows as its own, and borrows copies of the rest, in case it finds one of
// them its own this run.
void handOut(State& state, std::vector<RegionWork>& works) {
  for (RegionWork& w : works) {
    if (auto cache = state.regions.find(w.stateName); cache != state.regions.end()) w.cache = cache->second;
    auto take = [&](const std::string& key) {
      if (auto node = state.instances.extract(key)) w.state.insert(std::move(node));
    };
    take(StateKey(w.stateName, kRegionItself));
    for (const config::InstanceEntry* e : w.listed) take(StateKey(w.name, e->id));
    for (size_t i = 0; w.cache && i < w.cache->ids.size(); ++i) take(StateKey(w.name, w.cache->ids[i]));
  }
  for (RegionWork& w : works) {
    const bool shared = std::count_if(works.begin(), works.end(),
                                      [&w](const RegionWork& o) { return o.name == w.name; }) > 1;
    const std::string prefix = w.name + "/";
    for (auto it = state.instances.lower_bound(prefix);
         it != state.instances.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      if (!shared) {
        w.state.insert(state.instances.extract(it++));
        continue;
      }
      w.state.insert(*it);
      w.borrowed.insert(it->first);
      ++it;
    }
  }
}

// The borrowed entries a work did not check: those go back only from the work that did, and
// the state keeps its own copy of the rest.
std::set<std::string> notItsOwn(const RegionWork& w) {
  std::set<std::string> keys = w.borrowed;
  for (const InstanceResult& r : w.results) keys.erase(StateKey(r.region, r.instance));
  return keys;
}

// When the budget cannot read every region, the regions left over last time go first, the
// longest waiting of them first; then the least headroom, as a share of the total, at the
// last reading. So every region is read within a few runs, and the urgent ones every run.
void schedule(std::vector<RegionWork>& works) {
  struct Key {
    bool waited;
    int64_t oldestRead;
    double headroom;
  };
  auto keyOf = [](const RegionWork& w) {
    Key k{.waited = w.cache && w.cache->deferred, .oldestRead = INT64_MAX, .headroom = 1.0};
    for (const auto& [key, s] : w.state) {
      k.oldestRead = std::min(k.oldestRead, s.readAt);
      if (s.lastRemaining && s.lastTotal && *s.lastTotal > 0) {
        k.headroom = std::min(k.headroom, static_cast<double>(*s.lastRemaining) / *s.lastTotal);
      }
    }
    if (w.state.empty()) {  // never read: nothing is known, read it first
      k.oldestRead = 0;
      k.headroom = -1;
    }
    return k;
  };
  std::stable_sort(works.begin(), works.end(), [&](const RegionWork& a, const RegionWork& b) {
    const Key ka = keyOf(a), kb = keyOf(b);
    if (ka.waited != kb.waited) return ka.waited;
    if (ka.waited) return ka.oldestRead < kb.oldestRead;
    return ka.headroom < kb.headroom;
  });
}

// Regions run side by side, a few at a time, in the order given; each keeps to its own.
template <class Step>
void eachRegion(std::vector<RegionWork>& works, Step step) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < works.size(); i = next++) step(works[i]);
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kMaxConcurrentRegions, works.size());
  for (size_t i = 1; i < count; ++i) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

// Every region's entries over what the run did not hand out: the whole state as it stands.
State snapshot(const State& rest, const std::vector<RegionWork>& works) {
  State whole = rest;
  for (const RegionWork& w : works) {
    const std::set<std::string> others = notItsOwn(w);
    for (const auto& [key, s] : w.state) {
      if (others.count(key) == 0) whole.instances[key] = s;
    }
    if (w.cache) whole.regions[w.stateName] = *w.cache;
  }
  return whole;
}

// Stops and starts get their batch tokens: a stop tried before keeps its own, so the
// service carries it out once; the rest share a new token per hundred.
bool assignTokens(std::vector<RegionWork>& works) {
  bool any = false;
  for (RegionWork& w : works) {
    std::string token[2];
    size_t fresh[2] = {0, 0};
    for (Intent& i : w.intents) {
      const int kind = i.step == Step::Stop ? 0 : 1;
      if (fresh[kind] % swas::kTrafficBatch == 0) token[kind] = NewBatchToken();
      InstanceState& s = w.state[i.key];
      i.fresh = kind == 0 ? StopRequested(s, token[kind]) : StartRequested(s, token[kind]);
      if (i.fresh) ++fresh[kind];
      any = true;
    }
  }
  return any;
}

// Written ahead: the tokens and the intent are on disk before any call is made, so a stop
// that the run does not live to record is still known, and carried out once, next time.
// A state that cannot be saved does not keep a stop from being made: protection comes
// first, and the run says loudly that it cannot remember it. A start waits until the state
// can be saved, since a start we forget could never be undone by us.
void writeAhead(LoadedState& loaded, std::vector<RegionWork>& works, FleetRun& run) {
  Status saved = loaded.readable ? SaveState(run.directory, snapshot(loaded.state, works))
                                 : Status(Error(loaded.warning.value_or("the state cannot be used")));
  if (saved.ok()) return;
  std::string stopped;
  for (RegionWork& w : works) {
    for (const Intent& i : w.intents) {
      if (i.step == Step::Stop) stopped += (stopped.empty() ? "" : ", ") + i.id;
    }
  }
  const std::string problem =
      "state not saved: " + saved.error().Text() + "; starts wait until it can be saved" +
      (stopped.empty() ? std::string()
                       : "; stopping " + stopped +
                             " all the same, but traffic-guard cannot remember these stops and "
                             "will not start these instances again by itself");
  run.log(Priority::Error, problem);
  run.result.problems.push_back(problem);
  for (RegionWork& w : works) {
    std::erase_if(w.intents, [&w](const Intent& i) {
      if (i.step != Step::Start) return false;
      InstanceResult& r = w.results[i.result];
      r.decision = Decision::StartFailed;
      r.detail = "the state file cannot be saved";
      r.failed = true;
      return true;
    });
  }
}

void merge(std::vector<RegionWork>& works, State& state, FleetRun& run) {
  for (RegionWork& w : works) {
    for (const std::string& key : notItsOwn(w)) w.state.erase(key);
    const std::string& owner = run.file.accounts[w.account].name;
    const std::string region = owner.empty() ? w.name : w.name + " (account " + owner + ")";
    if (w.failure) {
      run.log(Priority::Error, "region " + region + ": " + *w.failure);
      run.result.regions.push_back({w.name, *w.failure});
    }
    if (w.note) run.log(Priority::Warning, "region " + region + ": " + *w.note);
    if (w.deferred) run.result.deferred.push_back(w.name);
    if (w.failure && !run.options.dryRun) ++state.failures["region"];
    for (InstanceResult& r : w.results) {
      Checked(w.state[StateKey(r.region, r.instance)], run.now);
      CountResult(r, w.state[StateKey(r.region, r.instance)], state, run.now);
      if (!run.options.dryRun || run.options.json) run.log(PriorityOf(r), LogMessage(r));
      run.result.instances.push_back(std::move(r));
    }
    for (PendingEvent& e : w.events) run.events.push_back(std::move(e));
    if (w.halt && !run.halt) {
      run.halt = w.halt;
      run.halt->detail = HaltAdvice(run.file.path, run.halt->instance);
    }
    // A region this run could not check keeps what it remembers: a stop's token must not
    // be forgotten because the region was down for a month.
    if (w.failure || w.deferred) {
      for (auto& [key, s] : w.state) Checked(s, run.now);
      for (const std::string& key : w.borrowed) {
        if (auto it = state.instances.find(key); it != state.instances.end()) Checked(it->second, run.now);
      }
    }
    for (auto& [key, s] : w.state) state.instances[key] = std::move(s);
    RegionCache cache = w.cache.value_or(RegionCache{});
    cache.deferred = w.deferred;
    state.regions[w.stateName] = std::move(cache);
  }
}

// A notice that did not reach anyone is sent again, on every run until it does: those of
// an earlier run that failed to deliver them, or did not live to.
void queueOwed(const State& state, FleetRun& run) {
  std::set<std::pair<std::string, Notice>> queued;
  for (const PendingEvent& e : run.events) queued.insert({e.key, e.notice});
  static constexpr std::pair<Notice, EventKind> kOwed[] = {
      {Notice::Stop, EventKind::Stop}, {Notice::Start, EventKind::Start}, {Notice::Warn, EventKind::Warn},
      {Notice::Below, EventKind::Below}, {Notice::AlreadyStopped, EventKind::Stop}};
  for (const auto& [key, s] : state.instances) {
    const size_t slash = key.find('/');
    for (auto [notice, kind] : kOwed) {
      if (!Owed(s, notice) || queued.count({key, notice}) != 0) continue;
      Event e{.kind = kind, .instance = key.substr(slash + 1), .region = key.substr(0, slash),
              .remaining = s.lastRemaining, .total = s.lastTotal};
      if (notice == Notice::AlreadyStopped) e.detail = kAlreadyStoppedNotice;
      run.events.push_back({e, key, notice});
    }
  }
}

// One message per channel for the whole run, the halt's notice in it, then the state, which
// remembers what did not arrive; the halt comes after both.
void notifyAndSave(LoadedState& loaded, FleetRun& run) {
  std::vector<Event> events;
  for (const PendingEvent& e : run.events) events.push_back(e.event);
  if (run.halt) events.push_back(*run.halt);
  Notifier notifier(run.file, run.env, [&run](const std::string& m) { run.log(Priority::Error, m); });
  Delivery delivery = notifier.Send(events);
  for (size_t i = 0; i < run.events.size(); ++i) {
    const PendingEvent& e = run.events[i];
    if (!delivery.delivered[i]) ++loaded.state.failures["notify"];
    if (e.notice != Notice::None) NoticeDelivered(loaded.state.instances[e.key], e.notice, delivery.delivered[i]);
  }
  std::vector<std::string>& problems = run.result.problems;
  problems.insert(problems.end(), delivery.problems.begin(), delivery.problems.end());
  if (loaded.readable) {
    if (Status saved = SaveState(run.directory, loaded.state); !saved.ok()) {
      problems.push_back("state not saved: " + saved.error().Text());
      run.log(Priority::Error, problems.back());
    }
  }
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

bool lock(LockOutcome& lock, FleetRun& run) {
  lock = LockState(run.directory);
  if (lock.busy) {
    run.log(Priority::Error, *lock.problem + "; this run does nothing");
    return false;
  }
  // Guarding goes on without the lock; the state, if it cannot be saved either, is
  // reported at the end.
  if (lock.problem) run.log(Priority::Warning, "cannot lock the state: " + *lock.problem);
  return true;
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
  if (!options.dryRun && !lock(held, run)) return kExitUndecided;
  LoadedState loaded = LoadState(run.directory, now, !options.dryRun);
  if (loaded.warning) run.log(loaded.readable ? Priority::Warning : Priority::Error, *loaded.warning);
  if (!loaded.readable) run.result.problems.push_back(*loaded.warning);

  Accounts accounts(run, loaded.state);
  std::vector<RegionWork> works = planRegions(file);
  handOut(loaded.state, works);
  schedule(works);
  eachRegion(works, [&](RegionWork& w) { CheckRegion(w, accounts.contexts[w.account]); });
  if (!options.dryRun && assignTokens(works)) {
    writeAhead(loaded, works, run);
    eachRegion(works, [&](RegionWork& w) { CarryOut(w, accounts.contexts[w.account]); });
  }
  // Said once, before each region's own row.
  accounts.logRefusals(run);
  merge(works, loaded.state, run);
  if (!options.dryRun) {
    queueOwed(loaded.state, run);
    countThrottling(works, loaded.state, run);
    accounts.keepLedgers(file, loaded.state);
    PruneState(loaded.state, now);
    notifyAndSave(loaded, run);
    writeMetrics(loaded.state, run, started);
  }

  if (options.json) {
    WriteWhole(env.out, JsonDocument(run.result));
  } else if (options.dryRun) {
    WriteWhole(env.out, Table(run.result.instances));
  }
  return haltLast(run, ExitStatus(run.result));
}

}  // namespace tg::fleet
