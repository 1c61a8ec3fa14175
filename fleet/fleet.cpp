#include "fleet/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

// The region's oldest reading: of every instance it knows, one never read counting as
// read at 0. At the quota's limit each run then reads where the last readings are oldest,
// so every region comes round within a few runs, however the runs before were cut short.
int64_t oldestReading(const RegionWork& w) {
  auto readAt = [&w](const std::string& id) {
    auto it = w.state.find(StateKey(w.name, id));
    return it == w.state.end() ? int64_t{0} : it->second.readAt;
  };
  if (w.all != nullptr && !(w.cache && (!w.cache->ids.empty() || !w.cache->listing.empty()))) return 0;
  int64_t oldest = INT64_MAX;
  for (const config::InstanceEntry* e : w.listed) oldest = std::min(oldest, readAt(e->id));
  if (w.cache) {
    for (const auto* ids : {&w.cache->ids, &w.cache->listing}) {
      for (const std::string& id : *ids) oldest = std::min(oldest, readAt(id));
    }
  }
  return oldest;
}

void schedule(std::vector<RegionWork>& works) {
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < works.size(); ++i) order.emplace_back(oldestReading(works[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RegionWork> sorted;
  sorted.reserve(works.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(works[i]));
  works = std::move(sorted);
}

// A region's entries as the state keeps them: without the borrowed ones it did not check.
std::map<std::string, InstanceState> ownEntries(const RegionWork& w) {
  const std::set<std::string> others = notItsOwn(w);
  std::map<std::string, InstanceState> own;
  for (const auto& [key, s] : w.state) {
    if (others.count(key) == 0) own.emplace(key, s);
  }
  return own;
}

// Stops and starts get their batch tokens: a stop tried before keeps its own, so the
// service carries it out once; the rest share a new token per hundred.
void assignTokens(RegionWork& w) {
  std::vector<InstanceState*> fresh[2];
  for (const Intent& i : w.intents) {
    InstanceState& s = w.state[i.key];
    auto& token = i.step == Step::Stop ? s.stopToken : s.startToken;
    if (!token) fresh[i.step == Step::Stop ? 0 : 1].push_back(&s);
  }
  for (int kind = 0; kind < 2; ++kind) {
    std::string token;
    for (size_t n = 0; n < fresh[kind].size(); ++n) {
      if (n % swas::kTrafficBatch == 0) token = NewBatchToken();
      (kind == 0 ? fresh[kind][n]->stopToken : fresh[kind][n]->startToken) = token;
    }
  }
}

// Written ahead: the tokens and the intent are on disk before any call is made, so a stop
// that the run does not live to record is still known, and carried out once, next time.
// Without that, nothing is carried out: a stop we could forget would never be started.
// Regions decide side by side, so each save takes every region's entries as that region
// last saved them (as handed out, before its first), over the rest of the state.
class WriteAhead {
 public:
  WriteAhead(LoadedState& loaded, const std::vector<RegionWork>& works, FleetRun& run)
      : loaded_(loaded), run_(run) {
    for (const RegionWork& w : works) saved_.push_back({ownEntries(w), w.cache, w.stateName});
  }

  // The work's intents are saved and may be carried out; if not, they are failed and gone.
  bool Save(size_t index, RegionWork& w) {
    if (!loaded_.readable) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    saved_[index] = {ownEntries(w), w.cache, w.stateName};
    State whole = loaded_.state;
    for (const Saved& r : saved_) {
      for (const auto& [key, s] : r.entries) whole.instances[key] = s;
      if (r.cache) whole.regions[r.stateName] = *r.cache;
    }
    Status saved = SaveState(run_.directory, whole);
    if (saved.ok()) return true;
    const std::string problem = "state not saved, so no stop or start is made: " + saved.error().Text();
    run_.log(Priority::Error, problem);
    run_.result.problems.push_back(problem);
    for (const Intent& i : w.intents) {
      InstanceResult& r = w.results[i.result];
      r.decision = i.step == Step::Stop ? Decision::StopFailed : Decision::StartFailed;
      r.detail = "the state file cannot be saved";
      r.failed = true;
    }
    w.intents.clear();
    return false;
  }

 private:
  struct Saved {
    std::map<std::string, InstanceState> entries;
    std::optional<RegionCache> cache;
    std::string stateName;
  };
  LoadedState& loaded_;
  FleetRun& run_;
  std::mutex mutex_;
  std::vector<Saved> saved_;
};

// Listing, reading and acting go side by side. One thread lists the regions whose listing
// is due, waiting for ListInstances slots as long as the run allows, first those with
// nothing to read without it; the readers never wait for one. The readers read batches of
// any region, one region's at a time, always the batch that fell due longest ago (a region
// not yet begun goes by its oldest reading), so at the quota's limit every batch comes
// round within a few runs. A batch's stops and starts are made as soon as it is decided.
void checkAndAct(std::vector<RegionWork>& works, const std::vector<RegionContext>& contexts,
                 LoadedState& loaded, FleetRun& run) {
  schedule(works);
  WriteAhead ahead(loaded, works, run);
  struct Slot {
    bool ready = false, busy = false, done = false;
    int64_t dueAt = 0;
    std::unique_ptr<RegionReading> reading;
  };
  std::vector<Slot> slots(works.size());
  std::vector<size_t> toList;
  for (size_t i = 0; i < works.size(); ++i) {
    RegionWork& w = works[i];
    const bool due = ListingDue(w, contexts[w.account]);
    slots[i].ready = !due || HasListing(w);
    slots[i].dueAt = oldestReading(w);
    w.listingBeside = due && slots[i].ready;
    if (due) toList.push_back(i);
  }
  std::stable_partition(toList.begin(), toList.end(), [&slots](size_t i) { return !slots[i].ready; });
  std::mutex mutex;
  std::condition_variable changed;
  bool listing = true;
  std::thread lister([&] {
    for (size_t i : toList) {
      RegionWork& w = works[i];
      ListRegion(w, contexts[w.account]);
      if (w.listingBeside) continue;
      AdoptListing(w, contexts[w.account]);
      std::lock_guard<std::mutex> hold(mutex);
      slots[i].ready = true;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(mutex);
    listing = false;
    changed.notify_all();
  });
  auto reader = [&] {
    for (;;) {
      size_t i = works.size();
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] {
          bool left = listing;
          for (size_t j = 0; j < works.size(); ++j) {
            const Slot& s = slots[j];
            if (s.done) continue;
            left = true;
            if (s.ready && !s.busy && (i == works.size() || s.dueAt < slots[i].dueAt)) i = j;
          }
          return i < works.size() || !left;
        });
        if (i == works.size()) return;
        slots[i].busy = true;
      }
      RegionWork& w = works[i];
      const RegionContext& ctx = contexts[w.account];
      Slot& slot = slots[i];
      // A region begun goes back in line by its first batch, which it knows only now.
      const bool begun = slot.reading != nullptr;
      if (!begun) slot.reading = std::make_unique<RegionReading>(w, ctx);
      if (begun && slot.reading->NextDueAt()) {
        slot.reading->ReadNext([&] {
          if (run.options.dryRun) return;
          assignTokens(w);
          if (ahead.Save(i, w)) CarryOut(w, ctx);
          w.intents.clear();
        });
      }
      const std::optional<int64_t> next = slot.reading->NextDueAt();
      if (!next) slot.reading->Finish();
      std::lock_guard<std::mutex> hold(mutex);
      slot.busy = false;
      slot.done = !next;
      if (next) slot.dueAt = *next;
      changed.notify_all();
    }
  };
  std::vector<std::thread> readers;
  const size_t count = std::min(kMaxConcurrentRegions, works.size());
  for (size_t i = 1; i < count; ++i) readers.emplace_back(reader);
  reader();
  for (std::thread& t : readers) t.join();
  lister.join();
  for (size_t i : toList) {
    if (works[i].listingBeside) AdoptListing(works[i], contexts[works[i].account]);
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
      w.state[StateKey(r.region, r.instance)].lastSeen = run.now;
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
      for (auto& [key, s] : w.state) s.lastSeen = run.now;
      for (const std::string& key : w.borrowed) {
        if (auto it = state.instances.find(key); it != state.instances.end()) it->second.lastSeen = run.now;
      }
    }
    for (auto& [key, s] : w.state) state.instances[key] = std::move(s);
    RegionCache cache = w.cache.value_or(RegionCache{});
    cache.deferred = w.deferred;
    state.regions[w.stateName] = std::move(cache);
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
  Notifier notifier(run.file, run.env, [&run](const std::string& m) { run.log(Priority::Error, m); });
  Delivery delivery = notifier.Send(events);
  for (size_t i = 0; i < run.events.size(); ++i) {
    const PendingEvent& e = run.events[i];
    const bool delivered = delivery.delivered[i];
    if (!delivered) ++loaded.state.failures["notify"];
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
  checkAndAct(works, accounts.contexts, loaded, run);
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
