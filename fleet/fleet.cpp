#include "fleet/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "client/deadline.h"
#include "common/log_line.h"
#include "fleet/api.h"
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
  std::time_t now = 0;
  RunResult result;
  std::vector<PendingEvent> events;
  std::optional<Event> halt;

  void log(const std::string& message) const {
    WriteWhole(env.err, LogLine(env.now ? env.now() : std::time(nullptr), message));
  }
};

// The configuration file as it is now, so a change to it lists every region again.
std::string configStamp(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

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
    if (auto cache = state.regions.find(w.name); cache != state.regions.end()) w.cache = cache->second;
  }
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
    for (const auto& [key, s] : w.state) whole.instances[key] = s;
    if (w.cache) whole.regions[w.name] = *w.cache;
  }
  return whole;
}

// Stops and starts get their batch tokens: a stop tried before keeps its own, so the
// service carries it out once; the rest share a new token per hundred.
bool assignTokens(std::vector<RegionWork>& works) {
  bool any = false;
  for (RegionWork& w : works) {
    std::vector<InstanceState*> fresh[2];
    for (const Intent& i : w.intents) {
      InstanceState& s = w.state[i.key];
      auto& token = i.step == Step::Stop ? s.stopToken : s.startToken;
      if (!token) fresh[i.step == Step::Stop ? 0 : 1].push_back(&s);
      any = true;
    }
    for (int kind = 0; kind < 2; ++kind) {
      std::string token;
      for (size_t n = 0; n < fresh[kind].size(); ++n) {
        if (n % kTrafficBatch == 0) token = NewBatchToken();
        (kind == 0 ? fresh[kind][n]->stopToken : fresh[kind][n]->startToken) = token;
      }
    }
  }
  return any;
}

// Written ahead: the tokens and the intent are on disk before any call is made, so a stop
// that the run does not live to record is still known, and carried out once, next time.
// Without that, nothing is carried out: a stop we could forget would never be started.
bool writeAhead(LoadedState& loaded, std::vector<RegionWork>& works, FleetRun& run) {
  if (!loaded.readable) return true;
  Status saved = SaveState(run.directory, snapshot(loaded.state, works));
  if (saved.ok()) return true;
  const std::string problem = "state not saved, so no stop or start is made: " + saved.error().Text();
  run.log(problem);
  run.result.problems.push_back(problem);
  for (RegionWork& w : works) {
    for (const Intent& i : w.intents) {
      InstanceResult& r = w.results[i.result];
      r.decision = i.step == Step::Stop ? Decision::StopFailed : Decision::StartFailed;
      r.detail = "the state file cannot be saved";
      r.failed = true;
    }
    w.intents.clear();
  }
  return false;
}

void merge(std::vector<RegionWork>& works, State& state, FleetRun& run) {
  for (RegionWork& w : works) {
    if (w.failure) {
      run.log("region " + w.name + ": " + *w.failure);
      run.result.regions.push_back({w.name, *w.failure});
    }
    if (w.note) run.log("region " + w.name + ": " + *w.note);
    if (w.deferred) run.result.deferred.push_back(w.name);
    for (InstanceResult& r : w.results) {
      w.state[StateKey(r.region, r.instance)].lastSeen = run.now;
      if (!run.options.dryRun || run.options.json) run.log(LogMessage(r));
      run.result.instances.push_back(std::move(r));
    }
    for (PendingEvent& e : w.events) run.events.push_back(std::move(e));
    if (w.halt && !run.halt) run.halt = w.halt;
    // A region this run could not check keeps what it remembers: a stop's token must not
    // be forgotten because the region was down for a month.
    if (w.failure || w.deferred) {
      for (auto& [key, s] : w.state) s.lastSeen = run.now;
    }
    for (auto& [key, s] : w.state) state.instances[key] = std::move(s);
    RegionCache cache = w.cache.value_or(RegionCache{});
    cache.deferred = w.deferred;
    state.regions[w.name] = std::move(cache);
  }
}

// A stop or start notice that did not reach anyone is sent again, on every run until it does.
void queueOwed(const State& state, FleetRun& run) {
  std::set<std::pair<std::string, EventKind>> queued;
  for (const PendingEvent& e : run.events) queued.insert({e.key, e.event.kind});
  for (const auto& [key, s] : state.instances) {
    const size_t slash = key.find('/');
    const Event base{.instance = key.substr(slash + 1), .region = key.substr(0, slash)};
    for (auto [owed, kind] : {std::pair{s.stopOwed, EventKind::Stop}, std::pair{s.startOwed, EventKind::Start}}) {
      if (!owed || queued.count({key, kind}) != 0) continue;
      Event e = base;
      e.kind = kind;
      run.events.push_back({e, key});
    }
  }
}

// One message per channel for the whole run, the halt's notice in it, then the state, which
// remembers what did not arrive; the halt comes after both.
void notifyAndSave(LoadedState& loaded, FleetRun& run) {
  std::vector<Event> events;
  for (const PendingEvent& e : run.events) events.push_back(e.event);
  if (run.halt) events.push_back(*run.halt);
  Notifier notifier(run.file, run.env, [&run](const std::string& m) { run.log(m); });
  Delivery delivery = notifier.Send(events);
  for (size_t i = 0; i < run.events.size(); ++i) {
    const PendingEvent& e = run.events[i];
    const bool delivered = delivery.delivered[i];
    InstanceState& s = loaded.state.instances[e.key];
    switch (e.event.kind) {
      // Not delivered: the notice is owed, so the next run sends it again.
      case EventKind::Warn: if (!delivered) s.warned.reset(); break;
      case EventKind::Below: if (!delivered) s.told.reset(); break;
      case EventKind::Stop: s.stopOwed = !delivered && s.stopped; break;
      case EventKind::Start: s.startOwed = !delivered; break;
      case EventKind::Halt:
      case EventKind::Error:
      case EventKind::Test: break;
    }
  }
  std::vector<std::string>& problems = run.result.problems;
  problems.insert(problems.end(), delivery.problems.begin(), delivery.problems.end());
  if (loaded.readable) {
    if (Status saved = SaveState(run.directory, loaded.state); !saved.ok()) {
      problems.push_back("state not saved: " + saved.error().Text());
      run.log(problems.back());
    }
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

bool lock(LockOutcome& lock, FleetRun& run) {
  lock = LockState(run.directory);
  if (lock.busy) {
    run.log(*lock.problem + "; this run does nothing");
    return false;
  }
  // Guarding goes on without the lock; the state, if it cannot be saved either, is
  // reported at the end.
  if (lock.problem) run.log("cannot lock the state: " + *lock.problem);
  return true;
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
               .now = now,
               .result = RunResult{.dryRun = options.dryRun}};
  LockOutcome held;
  if (!options.dryRun && !lock(held, run)) return 2;
  LoadedState loaded = LoadState(run.directory, now, !options.dryRun);
  if (loaded.warning) run.log(*loaded.warning);
  if (!loaded.readable) run.result.problems.push_back(*loaded.warning);

  CallQuota quota(file.apiCallsPerMinute, loaded.state.calls[file.accessKeyId],
                  env.quotaClock.value_or(SystemQuotaClock()));
  AccountRefusal account;
  const RegionContext context{.file = file, .options = options, .env = env, .quota = &quota,
                              .account = &account, .now = now,
                              .configStamp = configStamp(file.path)};
  std::vector<RegionWork> works = planRegions(file);
  handOut(loaded.state, works);
  schedule(works);
  eachRegion(works, [&](RegionWork& w) { CheckRegion(w, context); });
  if (!options.dryRun && assignTokens(works) && writeAhead(loaded, works, run)) {
    eachRegion(works, [&](RegionWork& w) { CarryOut(w, context); });
  }
  // Said once, before each region's own row.
  if (auto refused = account.Get()) run.log("the account was refused: " + *refused + "; the run ends early to spare its API quota");
  merge(works, loaded.state, run);
  if (!options.dryRun) {
    queueOwed(loaded.state, run);
    countThrottling(works, loaded.state, run);
    loaded.state.calls[file.accessKeyId] = quota.Ledger();
    PruneState(loaded.state, now);
    notifyAndSave(loaded, run);
  }

  if (options.json) {
    WriteWhole(env.out, JsonDocument(run.result));
  } else if (options.dryRun) {
    WriteWhole(env.out, Table(run.result.instances));
  }
  if (run.halt && !options.dryRun) LogHalt([&run](std::string_view m) { run.log(std::string(m)); }, env.halt);
  return run.result.Failed() ? 2 : 0;
}

}  // namespace tg::fleet
