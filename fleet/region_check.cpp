#include "fleet/region_check.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "common/random.h"
#include "fleet/api.h"
#include "fleet/decide.h"
#include "swas/service.h"

namespace tg::fleet {
namespace {

// Per exchange: one stuck region must not hold a worker for the whole run.
constexpr int64_t kReadTimeoutMs = 30000;
constexpr int64_t kConnectTimeoutS = 10;

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string newStopToken() {
  return "tg-" + hex64(static_cast<uint64_t>(RandomInt63())) +
         hex64(static_cast<uint64_t>(RandomInt63()));
}

// Derived from the stop's token, so a start retried on a later run is carried out once too.
std::string startTokenFor(const std::string& stopToken) {
  return "tg-start-" + stopToken.substr(3);
}

struct Target {
  std::string id;
  config::Guard guard;
};

// Stop and start differ only in these words; both are carried out by one helper.
struct ActionWords {
  Decision done, failed;
  EventKind event;
  const char* verb;
};
constexpr ActionWords kStopWords{Decision::Stop, Decision::StopFailed, EventKind::Stop, "stop"};
constexpr ActionWords kStartWords{Decision::Start, Decision::StartFailed, EventKind::Start,
                                  "start"};

class RegionCheck {
 public:
  RegionCheck(RegionWork& work, const config::File& file, const Options& options, Env& env)
      : work_(work), file_(file), options_(options), env_(env) {}

  void Run() {
    client::Config config{.AccessKeyId = file_.accessKeyId,
                          .AccessKeySecret = file_.accessKeySecret,
                          .ReadTimeout = kReadTimeoutMs,
                          .ConnectTimeout = kConnectTimeoutS,
                          .Endpoint = swas::EndpointFor(file_, work_.name)};
    client::Client client;
    if (Status s = client.Init(&config); !s.ok()) {
      failRegion(s.error().Text());
      return;
    }
    auto sleep = env_.sleep ? env_.sleep : [](int64_t s) {
      std::this_thread::sleep_for(std::chrono::seconds(s));
    };
    RegionApi api(client, work_.name, env_.call ? env_.call : client::CallThroughClient, sleep);
    const std::vector<Target> all = targets(api);
    for (size_t start = 0; start < all.size(); start += kTrafficBatch) {
      const size_t end = std::min(all.size(), start + kTrafficBatch);
      checkBatch(api, std::vector<Target>(all.begin() + start, all.begin() + end));
    }
    if (!work_.failure) work_.state.erase(StateKey(work_.name, kRegionItself));
  }

 private:
  // The listed instances, then the discovered ones not listed (those keep their own rules).
  std::vector<Target> targets(RegionApi& api) {
    std::vector<Target> targets;
    std::set<std::string> listedIds;
    for (const config::InstanceEntry* e : work_.listed) {
      targets.push_back({e->id, e->guard});
      listedIds.insert(e->id);
    }
    if (work_.all == nullptr) return targets;
    Result<std::vector<std::string>> ids = api.ListInstanceIds();
    if (!ids.ok()) {
      failRegion(OneLine(ids.error().Text()));
      return targets;
    }
    for (const std::string& id : *ids) {
      if (listedIds.count(id) == 0) targets.push_back({id, work_.all->guard});
    }
    return targets;
  }

  void checkBatch(RegionApi& api, const std::vector<Target>& batch) {
    std::vector<std::string> ids;
    for (const Target& t : batch) ids.push_back(t.id);
    Result<Map> body = api.TrafficPackages(ids);
    if (!body.ok()) return undecidedBatch(batch, OneLine(body.error().Text()));
    Result<swas::Usages> usages = swas::ReadUsages(*body);
    if (!usages.ok()) return undecidedBatch(batch, "malformed answer: " + usages.error().Text());
    for (const Target& t : batch) {
      Result<const Map*> usage = usages->For(t.id);
      if (!usage.ok()) {
        undecided(t, "malformed answer: " + usage.error().Text());
      } else {
        decide(api, t, **usage);
      }
    }
  }

  void undecidedBatch(const std::vector<Target>& batch, const std::string& problem) {
    for (const Target& t : batch) undecided(t, problem, /*regionWide=*/true);
  }

  InstanceResult resultFor(const Target& t) const {
    return InstanceResult{.region = work_.name, .instance = t.id, .action = t.guard.action,
                          .dryRun = options_.dryRun};
  }

  Event eventFor(EventKind kind, const InstanceResult& r, std::string detail = {}) const {
    return Event{.kind = kind,
                 .instance = r.instance,
                 .region = r.region,
                 .remaining = r.remaining,
                 .total = r.total,
                 .threshold = r.threshold,
                 .overflow = r.overflow,
                 .detail = std::move(detail)};
  }

  // Reported on every run in the log; notified once it has persisted.
  void countError(int64_t& errors, Event event, const std::string& key, const std::string& problem) {
    ++errors;
    if (errors != kPersistentErrorRuns) return;
    event.kind = EventKind::Error;
    event.detail = "for " + std::to_string(errors) + " runs in a row: " + problem;
    work_.events.push_back({std::move(event), key});
  }

  // Counted once a run however many calls failed, so an outage makes one notification,
  // not one per instance.
  void failRegion(const std::string& problem) {
    if (work_.failure) return;
    work_.failure = problem;
    const std::string key = StateKey(work_.name, kRegionItself);
    countError(work_.state[key].errors, Event{.instance = kRegionItself, .region = work_.name},
               key, problem);
  }

  void undecided(const Target& t, const std::string& problem, bool regionWide = false) {
    InstanceResult r = resultFor(t);
    r.decision = Decision::Error;
    r.detail = problem;
    r.failed = true;
    if (regionWide) {
      failRegion(problem);
    } else {
      const std::string key = StateKey(work_.name, t.id);
      countError(work_.state[key].errors, Event{.instance = t.id, .region = work_.name}, key,
                 problem);
    }
    work_.results.push_back(std::move(r));
  }

  void decide(RegionApi& api, const Target& t, const Map& usage) {
    Result<swas::Reading> reading = swas::ReadPackage(usage, options_.reading);
    if (!reading.ok()) {
      undecided(t, "malformed answer: " + reading.error().Text());
      return;
    }
    if (Status s = swas::CheckContract(*reading); !s.ok()) {
      undecided(t, s.error().Text());
      return;
    }
    const std::string key = StateKey(work_.name, t.id);
    const InstanceState before = work_.state.count(key) ? work_.state[key] : InstanceState{};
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
    r.overflow = reading->overflow;
    r.threshold = plan->threshold;
    r.detail = plan->note;
    keepMarkers(*plan, *reading, s);
    carryOut(api, *plan, *reading, t, s, r, key);
    if (plan->warn) {
      s.warned = reading->package;
      if (r.decision == Decision::Ok) r.decision = Decision::Warn;
      work_.events.push_back({eventFor(EventKind::Warn, r), key});
    }
    work_.state[key] = s;
    work_.results.push_back(std::move(r));
  }

  // A notice once sent for this package stands while the remainder stays low, and is owed
  // again once it has risen above the level.
  static void keepMarkers(const Plan& plan, const swas::Reading& reading, InstanceState& s) {
    if (plan.below) {
      s.warned = reading.package;
      return;
    }
    s.told.reset();
    if (!plan.warnLevel || reading.remaining > *plan.warnLevel) s.warned.reset();
  }

  void carryOut(RegionApi& api, const Plan& plan, const swas::Reading& reading, const Target& t,
                InstanceState& s, InstanceResult& r, const std::string& key) {
    switch (plan.step) {
      case Step::Nothing:
        r.decision = Decision::Ok;
        break;
      case Step::Notify:
        r.decision = Decision::Notify;
        s.told = reading.package;
        work_.events.push_back({eventFor(EventKind::Below, r), key});
        break;
      case Step::KeepStopped:
        r.decision = Decision::Stopped;
        r.detail = "stopped earlier by traffic-guard";
        break;
      case Step::Stop:
        if (!s.stopToken) s.stopToken = newStopToken();
        // The token stays when the stop fails: the next run tries again with it, and the
        // service stops once.
        if (act(kStopWords, [&] { return api.StopInstance(t.id, *s.stopToken); }, s, r, key)) {
          s.stopped = true;
        }
        break;
      case Step::Start:
        if (act(kStartWords, [&] { return api.StartInstance(t.id, startTokenFor(*s.stopToken)); },
                s, r, key)) {
          s.stopToken.reset();
          s.stopped = false;
        }
        break;
      case Step::Forget:
        r.decision = Decision::Ok;
        s.stopToken.reset();
        s.stopped = false;
        break;
      case Step::Halt:
        r.decision = Decision::Halt;
        work_.halt = eventFor(EventKind::Halt, r);
        break;
    }
  }

  // True when the call was made and succeeded; a dry run only says what it would do.
  template <class Call>
  bool act(const ActionWords& words, Call call, InstanceState& s, InstanceResult& r,
           const std::string& key) {
    if (options_.dryRun) {
      r.decision = words.done;
      return false;
    }
    Status done = call();
    if (done.ok()) {
      r.decision = words.done;
      work_.events.push_back({eventFor(words.event, r), key});
      return true;
    }
    r.decision = words.failed;
    r.detail = OneLine(done.error().Text());
    r.failed = true;
    s.errors = work_.state[key].errors;
    countError(s.errors, eventFor(EventKind::Error, r), key,
               std::string(words.verb) + " failed: " + r.detail);
    return false;
  }

  RegionWork& work_;
  const config::File& file_;
  const Options& options_;
  Env& env_;
};

}  // namespace

void CheckRegion(RegionWork& work, const config::File& file, const Options& options, Env& env) {
  RegionCheck(work, file, options, env).Run();
}

}  // namespace tg::fleet
