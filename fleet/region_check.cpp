#include "fleet/region_check.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "client/sdk_error.h"
#include "common/random.h"
#include "fleet/advice.h"
#include "fleet/api.h"
#include "swas/service.h"

namespace tg::fleet {
namespace {

constexpr char kAccountRefused[] = "the account was refused (see above)";

// Per exchange: one stuck region must not hold a worker for the whole run.
constexpr int64_t kReadTimeoutMs = 30000;
constexpr int64_t kConnectTimeoutS = 10;

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Target {
  std::string id;
  config::Guard guard;
};

std::string codeOf(const Error& error) {
  const client::SDKError* sdk = error.Sdk();
  return sdk != nullptr && sdk->Code ? *sdk->Code : std::string();
}

bool isStoppedOrStopping(const std::string& status) {
  return status == "Stopped" || status == "Stopping";
}

// The region's client and calls, the same for both halves of the run.
class RegionCalls {
 public:
  RegionCalls(RegionWork& work, const RegionContext& ctx) : work_(work), ctx_(ctx) {
    client::Config config{.AccessKeyId = ctx.file.accessKeyId,
                          .AccessKeySecret = ctx.file.accessKeySecret,
                          .ReadTimeout = kReadTimeoutMs,
                          .ConnectTimeout = kConnectTimeoutS,
                          .Endpoint = swas::EndpointFor(ctx.file, work.name)};
    initStatus_ = client_.Init(&config);
    auto sleep = ctx.env.sleep ? ctx.env.sleep : [](int64_t s) {
      std::this_thread::sleep_for(std::chrono::seconds(s));
    };
    api_.emplace(client_, work.name, ctx.env.call ? ctx.env.call : client::CallThroughClient,
                 sleep, ctx.quota);
  }

 protected:
  // Counted once a run however many calls failed, so an outage makes one notification,
  // not one per instance.
  void failRegion(const std::string& problem) {
    if (work_.failure) return;
    work_.failure = problem;
    const std::string key = StateKey(work_.name, kRegionItself);
    countError(work_.state[key].errors, Event{.instance = kRegionItself, .region = work_.name},
               key, problem);
  }

  // Reported on every run in the log; notified once it has persisted.
  void countError(int64_t& errors, Event event, const std::string& key, const std::string& problem) {
    ++errors;
    if (errors != kPersistentErrorRuns) return;
    event.kind = EventKind::Error;
    event.detail = "for " + std::to_string(errors) + " runs in a row: " + problem;
    work_.events.push_back({std::move(event), key});
  }

  // A call left for the next run: by our budget, or by the service's rate.
  bool leftForLater(const Error& error) {
    if (IsThrottling(error)) work_.throttled = true;
    if (!IsDeferred(error) && !IsThrottling(error)) return false;
    work_.deferred = true;
    return true;
  }

  // A failed call that stops the region's checking: deferred, refused for the whole account
  // (which stops every region), or the region's own error.
  void regionCallFailed(const Error& error) {
    if (leftForLater(error)) return;
    failRegion(accountOr(error));
  }

  // The run says an account's refusal once, on a line of its own; rows point to it.
  std::string accountOr(const Error& error) {
    if (!AccountWide(error) || ctx_.account == nullptr) return Explain(error);
    ctx_.account->Set(Explain(error));
    return kAccountRefused;
  }

  // True once some region learnt that the account itself is refused: this one stops too,
  // and still gets its row.
  bool accountRefused() {
    if (ctx_.account == nullptr) return false;
    if (!ctx_.account->Get()) return false;
    failRegion(kAccountRefused);
    return true;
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

  // Statuses of these instances, read a hundred at a time; what could not be read is absent.
  std::map<std::string, std::string> statusesOf(const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    for (size_t start = 0; start < ids.size(); start += kTrafficBatch) {
      const size_t end = std::min(ids.size(), start + kTrafficBatch);
      auto read = api_->InstanceStatuses(std::vector<std::string>(ids.begin() + start, ids.begin() + end));
      if (!read.ok()) {
        regionCallFailed(read.error());
        continue;
      }
      out.insert(read->begin(), read->end());
    }
    return out;
  }

  RegionWork& work_;
  const RegionContext& ctx_;
  client::Client client_;
  Status initStatus_;
  std::optional<RegionApi> api_;
};

class RegionCheck : RegionCalls {
 public:
  using RegionCalls::RegionCalls;

  void Run() {
    if (!initStatus_.ok()) {
      failRegion(initStatus_.error().Text());
      return;
    }
    if (accountRefused()) return;
    const std::vector<Target> all = targets();
    confirmStops(all);
    for (size_t start = 0; start < all.size(); start += kTrafficBatch) {
      const size_t end = std::min(all.size(), start + kTrafficBatch);
      checkBatch(std::vector<Target>(all.begin() + start, all.begin() + end));
    }
    if (!work_.failure) work_.state.erase(StateKey(work_.name, kRegionItself));
  }

 private:
  // The listed instances, then the discovered ones not listed (those keep their own rules).
  std::vector<Target> targets() {
    std::vector<Target> targets;
    std::set<std::string> listedIds;
    for (const config::InstanceEntry* e : work_.listed) {
      targets.push_back({e->id, e->guard});
      listedIds.insert(e->id);
    }
    if (work_.all == nullptr) return targets;
    for (const std::string& id : discover()) {
      if (listedIds.count(id) == 0) targets.push_back({id, work_.all->guard});
    }
    return targets;
  }

  // The region's instances: listed again when the last listing is old or the file changed;
  // otherwise, and when listing fails, the last listing.
  std::vector<std::string> discover() {
    const bool fresh = work_.cache && work_.cache->listedAt &&
                       work_.cache->configStamp == ctx_.configStamp &&
                       ctx_.now - *work_.cache->listedAt < ctx_.file.discoverEvery.count();
    if (fresh) return work_.cache->ids;
    Result<Discovery> found = api_->ListInstances();
    if (!found.ok()) {
      regionCallFailed(found.error());
      return work_.cache ? work_.cache->ids : std::vector<std::string>();
    }
    work_.note = found->note;
    statuses_ = found->status;
    work_.cache = RegionCache{.ids = found->ids, .listedAt = ctx_.now, .configStamp = ctx_.configStamp};
    return found->ids;
  }

  // A stop is done once the instance is seen Stopping or Stopped. One still Running long
  // after it is stopped again, with a new token.
  void confirmStops(const std::vector<Target>& all) {
    std::vector<std::string> waiting;
    for (const Target& t : all) {
      const InstanceState& s = work_.state[StateKey(work_.name, t.id)];
      if (s.stopped && !s.confirmed && statuses_.count(t.id) == 0) waiting.push_back(t.id);
    }
    if (!waiting.empty() && !ctx_.options.dryRun) {
      std::map<std::string, std::string> read = statusesOf(waiting);
      statuses_.insert(read.begin(), read.end());
    }
    for (const Target& t : all) {
      InstanceState& s = work_.state[StateKey(work_.name, t.id)];
      auto status = statuses_.find(t.id);
      if (!s.stopped || s.confirmed || status == statuses_.end()) continue;
      if (isStoppedOrStopping(status->second)) {
        s.confirmed = true;
      } else if (status->second == "Running" && ctx_.now - s.stopAt >= kConfirmStopSeconds) {
        unconfirmed_[t.id] = "still Running " + std::to_string((ctx_.now - s.stopAt) / 60) +
                             " min after the stop; stopping again";
        s.stopped = false;
        s.stopToken.reset();
      }
    }
  }

  void checkBatch(const std::vector<Target>& batch) {
    std::vector<std::string> ids;
    for (const Target& t : batch) ids.push_back(t.id);
    if (accountRefused()) return undecidedBatch(batch, *work_.failure);
    Result<Map> body = api_->TrafficPackages(ids);
    if (!body.ok()) {
      if (leftForLater(body.error())) {
        for (const Target& t : batch) deferredResult(t);
        return;
      }
      return undecidedBatch(batch, accountOr(body.error()));
    }
    Result<swas::Usages> usages = swas::ReadUsages(*body);
    if (!usages.ok()) return undecidedBatch(batch, "malformed answer: " + usages.error().Text());
    for (const Target& t : batch) {
      Result<const Map*> usage = usages->For(t.id);
      if (!usage.ok()) {
        undecided(t, "malformed answer: " + usage.error().Text());
      } else {
        decide(t, **usage);
      }
    }
  }

  InstanceResult resultFor(const Target& t) const {
    InstanceResult r{.region = work_.name, .instance = t.id, .action = t.guard.action,
                     .thresholdText = t.guard.threshold.text, .dryRun = ctx_.options.dryRun};
    if (auto status = statuses_.find(t.id); status != statuses_.end()) r.status = status->second;
    return r;
  }

  // Shown with the last reading, and how old it is.
  void deferredResult(const Target& t) {
    InstanceResult r = resultFor(t);
    r.decision = Decision::Deferred;
    r.detail = "API quota";
    auto known = work_.state.find(StateKey(work_.name, t.id));
    if (known != work_.state.end() && known->second.readAt > 0) {
      const InstanceState& s = known->second;
      r.remaining = s.lastRemaining;
      r.total = s.lastTotal;
      r.readingAge = std::max<int64_t>(0, ctx_.now - s.readAt);
      r.detail += "; last read " + std::to_string(*r.readingAge / 60) + " min ago";
    }
    work_.results.push_back(std::move(r));
  }

  void undecidedBatch(const std::vector<Target>& batch, const std::string& problem) {
    for (const Target& t : batch) undecided(t, problem, /*regionWide=*/true);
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

  void decide(const Target& t, const Map& usage) {
    Result<swas::Reading> reading = swas::ReadPackage(usage, ctx_.options.reading);
    if (!reading.ok()) return undecided(t, "malformed answer: " + reading.error().Text());
    if (Status s = swas::CheckContract(*reading); !s.ok()) return undecided(t, s.error().Text());
    const std::string key = StateKey(work_.name, t.id);
    const InstanceState before = work_.state.count(key) ? work_.state[key] : InstanceState{};
    Result<Plan> plan = Decide(t.guard, *reading, before);
    if (!plan.ok()) return undecided(t, plan.error().Text());
    InstanceState s = before;
    s.errors = 0;
    s.readAt = ctx_.now;
    s.lastRemaining = reading->remaining;
    s.lastTotal = reading->total;
    InstanceResult r = resultFor(t);
    r.remaining = reading->remaining;
    r.total = reading->total;
    r.overflow = reading->overflow;
    r.threshold = plan->threshold;
    r.warnAt = plan->warnLevel;
    r.readingAge = 0;
    r.detail = plan->note;
    if (auto why = unconfirmed_.find(t.id); why != unconfirmed_.end()) r.detail = why->second;
    keepMarkers(*plan, *reading, s);
    apply(*plan, *reading, t, s, r, key);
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
    s.alreadyStopped.reset();
    if (!plan.warnLevel || reading.remaining > *plan.warnLevel) s.warned.reset();
  }

  void apply(const Plan& plan, const swas::Reading& reading, const Target& t, InstanceState& s,
             InstanceResult& r, const std::string& key) {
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
        if (r.detail.empty()) r.detail = "stopped earlier by traffic-guard";
        break;
      case Step::Stop:
        stopUnlessStopped(t, s, r, key, reading.package);
        break;
      case Step::Start:
        r.decision = Decision::Start;
        intend(Step::Start, t, key, reading.package);
        break;
      case Step::Forget:
        r.decision = Decision::Ok;
        s = forget(s);
        break;
      case Step::Halt:
        r.decision = Decision::Halt;
        work_.halt = eventFor(EventKind::Halt, r);
        break;
    }
  }

  // An instance someone else stopped is not stopped again, and is told about once; it is
  // not ours, so it is never started either.
  void stopUnlessStopped(const Target& t, InstanceState& s, InstanceResult& r,
                         const std::string& key, const std::string& package) {
    auto status = statuses_.find(t.id);
    if (status != statuses_.end() && isStoppedOrStopping(status->second)) {
      AlreadyStopped(work_, s, r, key, package, eventFor(EventKind::Stop, r));
      return;
    }
    r.decision = Decision::Stop;
    intend(Step::Stop, t, key, package);
  }

  void intend(Step step, const Target& t, const std::string& key, const std::string& package) {
    work_.intents.push_back(Intent{
        .step = step, .id = t.id, .key = key, .package = package, .result = work_.results.size()});
  }

 public:
  static InstanceState forget(InstanceState s) {
    s.stopToken.reset();
    s.startToken.reset();
    s.stopped = false;
    s.confirmed = false;
    s.stopAt = 0;
    return s;
  }

  static void AlreadyStopped(RegionWork& work, InstanceState& s, InstanceResult& r,
                             const std::string& key, const std::string& package, Event event) {
    r.decision = Decision::AlreadyStopped;
    r.detail = "not by traffic-guard, so never started by it";
    if (!s.stopped) s = forget(s);
    if (s.alreadyStopped == package) return;
    s.alreadyStopped = package;
    event.detail = "already stopped, not by traffic-guard";
    work.events.push_back({std::move(event), key});
  }

 private:
  std::map<std::string, std::string> statuses_;  // from this run's listing or status reads
  std::map<std::string, std::string> unconfirmed_;
};

// The stops and starts of one region, in batches that share a token.
class RegionActions : RegionCalls {
 public:
  using RegionCalls::RegionCalls;

  void Run() {
    if (!initStatus_.ok() || ctx_.options.dryRun || accountRefused()) return;
    for (Step step : {Step::Stop, Step::Start}) {
      std::map<std::string, std::vector<const Intent*>> batches;  // by token
      for (const Intent& i : work_.intents) {
        const InstanceState& s = work_.state[i.key];
        const auto& token = step == Step::Stop ? s.stopToken : s.startToken;
        if (i.step == step && token) batches[*token].push_back(&i);
      }
      for (const auto& [token, batch] : batches) carryOut(step, token, batch);
    }
  }

 private:
  void carryOut(Step step, const std::string& token, const std::vector<const Intent*>& batch) {
    std::vector<std::string> ids;
    for (const Intent* i : batch) ids.push_back(i->id);
    const bool stop = step == Step::Stop;
    Status done = stop ? api_->StopInstances(ids, token) : api_->StartInstances(ids, token);
    if (done.ok()) {
      for (const Intent* i : batch) succeeded(stop, *i);
      return;
    }
    const std::string code = codeOf(done.error());
    if (leftForLater(done.error())) {
      for (const Intent* i : batch) later(*i, "API quota");
    } else if (code == "IncorrectInstanceStatus" || code == "InvalidInstanceId.NotFound") {
      sortOut(stop, batch);
    } else {
      for (const Intent* i : batch) failed(stop, *i, Explain(done.error()));
    }
  }

  void succeeded(bool stop, const Intent& i) {
    InstanceState& s = work_.state[i.key];
    InstanceResult& r = work_.results[i.result];
    if (stop) {
      s.stopped = true;
      s.confirmed = false;
      s.stopAt = ctx_.now;
      s.stopOwed = true;
      r.decision = Decision::Stop;
    } else {
      s = RegionCheck::forget(s);
      s.startOwed = true;
      r.decision = Decision::Start;
    }
    work_.events.push_back({eventFor(stop ? EventKind::Stop : EventKind::Start, r), i.key});
  }

  // The call is made again on the next run, with the same token where it still fits.
  void later(const Intent& i, const std::string& why) {
    InstanceResult& r = work_.results[i.result];
    r.decision = Decision::Deferred;
    r.detail = why;
  }

  void failed(bool stop, const Intent& i, const std::string& problem) {
    InstanceState& s = work_.state[i.key];
    InstanceResult& r = work_.results[i.result];
    r.decision = stop ? Decision::StopFailed : Decision::StartFailed;
    r.detail = problem;
    r.failed = true;
    countError(s.errors, eventFor(EventKind::Error, r),
               i.key, std::string(stop ? "stop" : "start") + " failed: " + problem);
  }

  // The whole batch was refused for some of its instances: their statuses say which, and
  // the rest go again on the next run with a new token, written ahead like this one.
  void sortOut(bool stop, const std::vector<const Intent*>& batch) {
    std::vector<std::string> ids;
    for (const Intent* i : batch) ids.push_back(i->id);
    const std::map<std::string, std::string> statuses = statusesOf(ids);
    for (const Intent* i : batch) {
      InstanceState& s = work_.state[i->key];
      InstanceResult& r = work_.results[i->result];
      auto status = statuses.find(i->id);
      if (status == statuses.end()) {
        failed(stop, *i, "not found in " + work_.name + ": check the id and the region");
        (stop ? s.stopToken : s.startToken).reset();
      } else if (stop && isStoppedOrStopping(status->second)) {
        RegionCheck::AlreadyStopped(work_, s, r, i->key, i->package, eventFor(EventKind::Stop, r));
      } else if (!stop && (status->second == "Running" || status->second == "Starting")) {
        s = RegionCheck::forget(s);
        r.decision = Decision::Ok;
        r.detail = "started already, not by traffic-guard";
      } else {
        (stop ? s.stopToken : s.startToken).reset();
        later(*i, status->second + " now; tried again on the next run");
      }
    }
  }
};

}  // namespace

std::string NewBatchToken() {
  return "tg-" + hex64(static_cast<uint64_t>(RandomInt63())) +
         hex64(static_cast<uint64_t>(RandomInt63()));
}

void CheckRegion(RegionWork& work, const RegionContext& context) { RegionCheck(work, context).Run(); }

void CarryOut(RegionWork& work, const RegionContext& context) { RegionActions(work, context).Run(); }

}  // namespace tg::fleet
