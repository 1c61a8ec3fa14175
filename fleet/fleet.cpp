#include "fleet/fleet.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "client/deadline.h"
#include "client/plain_post.h"
#include "common/random.h"
#include "fleet/api.h"
#include "fleet/notify.h"

namespace tg::fleet {
namespace {

constexpr size_t kMaxConcurrentRegions = 4;
constexpr std::chrono::seconds kCommandLimit{10};
// Per exchange: one stuck region must not hold a worker for the whole run.
constexpr int64_t kReadTimeoutMs = 30000;
constexpr int64_t kConnectTimeoutS = 10;
// A region's own errors (discovery) are counted under this instance name.
constexpr char kRegionItself[] = "*";

void writeWhole(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string newStopToken() {
  return "tg-" + hex64(static_cast<uint64_t>(RandomInt63())) + hex64(static_cast<uint64_t>(RandomInt63()));
}

// Derived from the stop's token, so a start retried on a later run is carried out once too.
std::string startTokenFor(const std::string& stopToken) { return "tg-start-" + stopToken.substr(3); }

std::optional<int64_t> strictInteger(const Map& map, const char* key, std::string& problem) {
  auto it = map.find(key);
  if (it == map.end() || it->second.IsAbsent()) {
    problem = std::string("\"") + key + "\" is missing";
    return std::nullopt;
  }
  if (const int64_t* i = it->second.As<int64_t>()) return *i;
  if (const NumberText* n = it->second.As<NumberText>()) {
    Result<int64_t> v = n->ToInt64();
    if (v.ok()) return *v;
  }
  problem = std::string("\"") + key + "\" is not an integer: " + PrintForm(it->second);
  return std::nullopt;
}

struct PendingEvent {
  Event event;
  std::string key;  // state entry whose marker stands or falls with the delivery
};

struct RegionWork {
  std::string name;
  const config::RegionEntry* all = nullptr;
  std::vector<const config::InstanceEntry*> listed;

  std::map<std::string, InstanceState> state;  // this region's entries, in and out
  std::vector<InstanceResult> results;
  std::vector<PendingEvent> events;
  std::optional<std::string> failure;
  std::optional<Event> halt;
};

struct Target {
  std::string id;
  config::Guard guard;
};

class RegionCheck {
 public:
  RegionCheck(RegionWork& work, const config::File& file, const Options& options, Env& env)
      : work_(work), file_(file), options_(options), env_(env) {}

  void Run() {
    client::Config config{.AccessKeyId = file_.accessKeyId,
                          .AccessKeySecret = file_.accessKeySecret,
                          .ReadTimeout = kReadTimeoutMs,
                          .ConnectTimeout = kConnectTimeoutS,
                          .Endpoint = config::EndpointFor(file_, work_.name)};
    client::Client client;
    if (Status s = client.Init(&config); !s.ok()) {
      failRegion(s.error().Text());
      return;
    }
    RegionApi::Call call = env_.call ? env_.call : [](client::Client& c, const client::Params& p,
                                                      const client::OpenApiRequest& r,
                                                      const client::RuntimeOptions& o) {
      return c.CallApi(&p, &r, &o);
    };
    auto sleep = env_.sleep ? env_.sleep
                            : [](int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
    RegionApi api(client, work_.name, call, sleep);

    std::vector<Target> targets;
    std::set<std::string> listedIds;
    for (const config::InstanceEntry* e : work_.listed) {
      targets.push_back({e->id, e->guard});
      listedIds.insert(e->id);
    }
    if (work_.all != nullptr) {
      Result<std::vector<std::string>> ids = api.ListInstanceIds();
      if (!ids.ok()) {
        failRegion(OneLine(ids.error().Text()));
      } else {
        for (const std::string& id : *ids) {
          if (listedIds.count(id) == 0) targets.push_back({id, work_.all->guard});
        }
      }
    }

    for (size_t start = 0; start < targets.size(); start += kTrafficBatch) {
      const size_t end = std::min(targets.size(), start + kTrafficBatch);
      std::vector<std::string> ids;
      for (size_t i = start; i < end; ++i) ids.push_back(targets[i].id);
      Result<Map> body = api.TrafficPackages(ids);
      std::map<std::string, std::vector<const Map*>> usages;
      std::string batchProblem;
      if (!body.ok()) {
        batchProblem = OneLine(body.error().Text());
      } else {
        auto it = body->find("InstanceTrafficPackageUsages");
        const List* list = it == body->end() ? nullptr : it->second.As<List>();
        if (list == nullptr) {
          batchProblem = "malformed answer: \"InstanceTrafficPackageUsages\" is missing or not a list";
        } else {
          for (const Value& v : *list) {
            const Map* m = v.As<Map>();
            if (m == nullptr) continue;
            auto id = m->find("InstanceId");
            if (const std::string* text = id == m->end() ? nullptr : id->second.As<std::string>()) {
              usages[*text].push_back(m);
            }
          }
        }
      }
      for (size_t i = start; i < end; ++i) {
        const Target& t = targets[i];
        if (!batchProblem.empty()) {
          undecided(t, batchProblem, /*regionWide=*/true);
          continue;
        }
        auto found = usages.find(t.id);
        if (found == usages.end()) {
          undecided(t, "malformed answer: no traffic package for this instance");
        } else if (found->second.size() > 1) {
          undecided(t, "malformed answer: more than one traffic package for this instance");
        } else {
          decide(api, t, *found->second.front());
        }
      }
    }
    if (!work_.failure) work_.state.erase(StateKey(work_.name, kRegionItself));
  }

 private:
  InstanceResult resultFor(const Target& t) {
    return InstanceResult{.region = work_.name, .instance = t.id, .action = t.guard.action};
  }

  Event eventFor(const std::string& kind, const InstanceResult& r, std::string detail = {}) {
    return Event{.kind = kind,
                 .instance = r.instance,
                 .region = r.region,
                 .remaining = r.remaining,
                 .total = r.total,
                 .threshold = r.threshold,
                 .detail = std::move(detail)};
  }

  void countError(const std::string& key, const std::string& instance, const std::string& problem) {
    InstanceState& s = work_.state[key];
    ++s.errors;
    if (s.errors == kPersistentErrorRuns) {
      work_.events.push_back({Event{.kind = "error",
                                    .instance = instance,
                                    .region = work_.name,
                                    .detail = "for " + std::to_string(s.errors) + " runs in a row: " + problem},
                              key});
    }
  }

  // Reported on every run in the log; notified once it has persisted.
  void failedAction(InstanceState& s, const InstanceResult& r, const std::string& key,
                    const std::string& problem) {
    s.errors = work_.state[key].errors + 1;
    if (s.errors == kPersistentErrorRuns) {
      work_.events.push_back({eventFor("error", r, "for " + std::to_string(s.errors) +
                                                       " runs in a row: " + problem),
                              key});
    }
  }

  // Counted once a run however many calls failed, so an outage makes one notification,
  // not one per instance.
  void failRegion(const std::string& problem) {
    if (work_.failure) return;
    work_.failure = problem;
    countError(StateKey(work_.name, kRegionItself), kRegionItself, problem);
  }

  void undecided(const Target& t, const std::string& problem, bool regionWide = false) {
    InstanceResult r = resultFor(t);
    r.decision = "error";
    r.detail = problem;
    r.failed = true;
    if (regionWide) {
      failRegion(problem);
    } else {
      countError(StateKey(work_.name, t.id), t.id, problem);
    }
    work_.results.push_back(std::move(r));
  }

  void decide(RegionApi& api, const Target& t, const Map& usage) {
    Result<Reading> reading = ReadPackage(usage);
    if (!reading.ok()) {
      undecided(t, "malformed answer: " + reading.error().Text());
      return;
    }
    const std::string key = StateKey(work_.name, t.id);
    InstanceState before = work_.state.count(key) ? work_.state[key] : InstanceState{};
    Result<Plan> plan = Decide(t.guard, *reading, before);
    if (!plan.ok()) {
      undecided(t, plan.error().Text());
      return;
    }
    InstanceState s = before;
    s.errors = 0;
    InstanceResult r = resultFor(t);
    r.remaining = reading->remaining;
    r.total = reading->total;
    r.threshold = plan->threshold;
    r.detail = plan->note;
    const bool dry = options_.dryRun;
    const std::string would = dry ? "would " : "";

    const bool below = plan->step == Plan::Step::Tell || plan->step == Plan::Step::Stop ||
                       plan->step == Plan::Step::KeepStopped || plan->step == Plan::Step::Halt ||
                       (plan->step == Plan::Step::Nothing && reading->remaining != 0 &&
                        reading->remaining <= plan->threshold);
    if (below) {
      s.warned = reading->package;
    } else {
      s.told.reset();
      if (!plan->warnLevel || reading->remaining > *plan->warnLevel) s.warned.reset();
    }

    switch (plan->step) {
      case Plan::Step::Nothing:
        r.decision = "ok";
        break;
      case Plan::Step::Tell:
        r.decision = would + "notify";
        s.told = reading->package;
        work_.events.push_back({eventFor("below", r), key});
        break;
      case Plan::Step::KeepStopped:
        r.decision = "stopped";
        r.detail = "stopped earlier by traffic-guard";
        break;
      case Plan::Step::Stop: {
        if (!s.stopToken) s.stopToken = newStopToken();
        if (dry) {
          r.decision = "would stop";
          break;
        }
        Status stopped = api.StopInstance(t.id, *s.stopToken);
        if (stopped.ok()) {
          s.stopped = true;
          r.decision = "stop";
          work_.events.push_back({eventFor("stop", r), key});
        } else {
          // The token stays: the next run tries again with it, and the service stops once.
          r.decision = "stop failed";
          r.detail = OneLine(stopped.error().Text());
          r.failed = true;
          failedAction(s, r, key, "stop failed: " + r.detail);
        }
        break;
      }
      case Plan::Step::Start: {
        if (dry) {
          r.decision = "would start";
          break;
        }
        Status started = api.StartInstance(t.id, startTokenFor(*s.stopToken));
        if (started.ok()) {
          s.stopToken.reset();
          s.stopped = false;
          r.decision = "start";
          work_.events.push_back({eventFor("start", r), key});
        } else {
          r.decision = "start failed";
          r.detail = OneLine(started.error().Text());
          r.failed = true;
          failedAction(s, r, key, "start failed: " + r.detail);
        }
        break;
      }
      case Plan::Step::Forget:
        r.decision = "ok";
        s.stopToken.reset();
        s.stopped = false;
        break;
      case Plan::Step::Halt:
        r.decision = would + "halt";
        work_.halt = eventFor("halt", r);
        break;
    }
    if (plan->warn) {
      s.warned = reading->package;
      if (r.decision == "ok") r.decision = would + "warn";
      work_.events.push_back({eventFor("warn", r), key});
    }
    work_.state[key] = s;
    work_.results.push_back(std::move(r));
  }

  RegionWork& work_;
  const config::File& file_;
  const Options& options_;
  Env& env_;
};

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

class Notifier {
 public:
  Notifier(const config::File& file, Env& env, std::function<void(const std::string&)> log)
      : file_(file), env_(env), log_(std::move(log)) {}

  // True when every configured channel took the event (or none is configured).
  bool Send(const Event& event) {
    bool delivered = true;
    if (file_.webhook) {
      if (webhookDown_) {
        ++skipped_;
        delivered = false;
      } else {
        client::DeadlineScope own(std::chrono::steady_clock::now() + file_.webhook->timeout);
        const std::string body = WebhookBody(*file_.webhook, event);
        Status s = env_.post ? env_.post(file_.webhook->url, body) : client::PostJson(file_.webhook->url, body);
        if (!s.ok()) {
          // One failure is enough to know: the rest would each wait out the same deadline.
          webhookDown_ = true;
          delivered = false;
          problem("webhook " + client::MaskUrl(file_.webhook->url) + " failed for the " + event.kind +
                  " of " + event.instance + ": " + OneLine(s.error().Text()));
        }
      }
    }
    if (file_.notifyCommand) {
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::duration(kCommandLimit));
      if (auto left = client::TimeLeft()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
      }
      auto run = env_.runCommand ? env_.runCommand : RunNotifyCommand;
      Status s = run(*file_.notifyCommand, CommandEnvironment(event), limit);
      if (!s.ok()) {
        delivered = false;
        problem("notify_command " + *file_.notifyCommand + " failed for the " + event.kind + " of " +
                event.instance + ": " + OneLine(s.error().Text()));
      }
    }
    return delivered;
  }

  void Finish() {
    if (skipped_ > 0) {
      problem(std::to_string(skipped_) + " more webhook notification(s) not sent after the failure");
    }
  }

  std::vector<std::string> problems;

 private:
  void problem(const std::string& text) {
    problems.push_back(text);
    log_(text);
  }

  const config::File& file_;
  Env& env_;
  std::function<void(const std::string&)> log_;
  bool webhookDown_ = false;
  int skipped_ = 0;
};

}  // namespace

Result<Reading> ReadPackage(const Map& usage) {
  std::string problem;
  std::optional<int64_t> remaining = strictInteger(usage, "TrafficPackageRemaining", problem);
  if (!remaining) return Error(problem);
  std::optional<int64_t> total = strictInteger(usage, "TrafficPackageTotal", problem);
  if (!total) return Error(problem);
  // The total alone does not change when a package of the same size follows; its time
  // fields do, where the answer carries them. Markers also clear once the remainder rises.
  std::string package = "total=" + std::to_string(*total);
  for (const char* key : {"StartTime", "ExpireTime", "ExpiredTime"}) {
    auto it = usage.find(key);
    if (it != usage.end() && !it->second.IsAbsent()) package += std::string(";") + key + "=" + PrintForm(it->second);
  }
  return Reading{.remaining = *remaining, .total = *total, .package = std::move(package)};
}

Result<Plan> Decide(const config::Guard& guard, const Reading& reading, const InstanceState& state) {
  Plan plan;
  auto resolve = [&reading](const config::Amount& a) -> std::optional<int64_t> {
    if (a.unit == config::Amount::Unit::Percent && reading.total <= 0) return std::nullopt;
    return a.Resolve(reading.total);
  };
  std::optional<int64_t> threshold = resolve(guard.threshold);
  if (!threshold) return Error("the package total is " + std::to_string(reading.total) +
                               ": a percentage cannot be applied to it");
  plan.threshold = *threshold;
  if (guard.warnAt) {
    plan.warnLevel = resolve(*guard.warnAt);
    if (!plan.warnLevel) return Error("the package total is " + std::to_string(reading.total) +
                                      ": a percentage cannot be applied to it");
  }
  if (reading.remaining == 0) {
    // As with halt: the service reports 0 where it has no package to measure.
    plan.note = "0 left is never acted on";
    return plan;
  }
  if (reading.remaining <= plan.threshold) {
    switch (guard.action) {
      case config::Action::Halt:
        plan.step = Plan::Step::Halt;
        break;
      case config::Action::Stop:
        plan.step = state.stopped ? Plan::Step::KeepStopped : Plan::Step::Stop;
        break;
      case config::Action::Notify:
        if (state.told == reading.package) {
          plan.note = "told earlier";
        } else {
          plan.step = Plan::Step::Tell;
        }
        break;
    }
    return plan;
  }
  if (state.stopToken) {
    if (state.stopped && guard.startWhenRenewed) {
      plan.step = Plan::Step::Start;
    } else {
      plan.step = Plan::Step::Forget;
      if (state.stopped) plan.note = "renewed; left stopped, start_when_renewed is off";
    }
  }
  if (plan.warnLevel && reading.remaining <= *plan.warnLevel) {
    if (state.warned == reading.package) {
      if (plan.note.empty()) plan.note = "warned earlier";
    } else {
      plan.warn = true;
    }
  }
  return plan;
}

int Run(const config::File& file, const Options& options, Env& env) {
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  auto log = [&env](const std::string& message) {
    writeWhole(env.err, LogLine(env.now ? env.now() : std::time(nullptr), message));
  };
  if (!client::TimeLeft()) client::SetRunDeadline(std::chrono::steady_clock::now() + file.timeout);

  RunResult run{.dryRun = options.dryRun};
  const std::string directory =
      env.stateDirectory.empty() ? StateDirectory(std::getenv("STATE_DIRECTORY")) : env.stateDirectory;
  LockOutcome lock;
  if (!options.dryRun) {
    lock = LockState(directory);
    if (lock.busy) {
      log(*lock.problem + "; this run does nothing");
      return 2;
    }
    // Guarding goes on without the lock; the state, if it cannot be saved either, is
    // reported at the end.
    if (lock.problem) log("cannot lock the state: " + *lock.problem);
  }
  LoadedState loaded = LoadState(directory, now, !options.dryRun);
  if (loaded.warning) log(*loaded.warning);
  if (!loaded.readable) run.problems.push_back(*loaded.warning);

  std::vector<RegionWork> works = planRegions(file);
  for (RegionWork& w : works) {
    const std::string prefix = w.name + "/";
    for (auto it = loaded.state.instances.lower_bound(prefix);
         it != loaded.state.instances.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      w.state.insert(loaded.state.instances.extract(it++));
    }
  }

  // Regions run side by side, a few at a time; each keeps to its own entries.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < works.size(); i = next++) RegionCheck(works[i], file, options, env).Run();
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kMaxConcurrentRegions, works.size());
  for (size_t i = 1; i < count; ++i) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();

  std::vector<PendingEvent> events;
  std::optional<Event> halt;
  for (RegionWork& w : works) {
    if (w.failure) {
      log("region " + w.name + ": " + *w.failure);
      run.regions.push_back({w.name, *w.failure});
    }
    for (InstanceResult& r : w.results) {
      if (!options.dryRun || options.json) log(LogMessage(r));
      run.instances.push_back(std::move(r));
    }
    for (PendingEvent& e : w.events) events.push_back(std::move(e));
    if (w.halt && !halt) halt = w.halt;
    for (auto& [key, s] : w.state) loaded.state.instances[key] = std::move(s);
  }

  if (!options.dryRun) {
    Notifier notifier(file, env, log);
    for (const PendingEvent& e : events) {
      if (notifier.Send(e.event)) continue;
      // Not delivered: the notice is owed, so the next run sends it again.
      InstanceState& s = loaded.state.instances[e.key];
      if (e.event.kind == "warn") s.warned.reset();
      if (e.event.kind == "below") s.told.reset();
    }
    if (loaded.readable) {
      if (Status saved = SaveState(directory, loaded.state); !saved.ok()) {
        notifier.problems.push_back("state not saved: " + saved.error().Text());
        log(notifier.problems.back());
      }
    }
    if (halt) (void)notifier.Send(*halt);
    notifier.Finish();
    run.problems.insert(run.problems.end(), notifier.problems.begin(), notifier.problems.end());
  }

  if (options.json) {
    writeWhole(env.out, JsonDocument(run));
  } else if (options.dryRun) {
    writeWhole(env.out, Table(run.instances));
  }

  if (halt && !options.dryRun) {
    log("执行系统关机...");
    if (Status s = env.halt(); !s.ok()) log("关机命令执行失败: " + s.error().Text());
  }
  return run.Failed() ? 2 : 0;
}

}  // namespace tg::fleet
