#include "fleet/region_check.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/random.h"
#include "config/amount.h"
#include "fleet/region_calls.h"
#include "fleet/instance.h"
#include "fleet/snooze.h"

namespace tg::fleet {
namespace {

using namespace internal;

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Target {
  std::string id;
  config::Guard guard;
  int64_t dueAt = INT64_MAX;  // when it fell due for a reading; never, for one not due
};

struct Batch {
  std::vector<Target> targets;
  int64_t dueAt = INT64_MAX;  // of the one due longest
};

class RegionCheck : RegionCalls {
 public:
  using RegionCalls::RegionCalls;

  // What the region reads: its targets, due first, in batches. An empty list when the
  // region cannot be read at all.
  void Start() {
    if (!initStatus_.ok()) return failRegion(initStatus_.error().Text());
    if (accountRefused()) return;
    std::vector<Target> all = targets();
    confirmStops(all);
    // Whole batches only: a call reads a hundred as cheaply as one, so the batch that holds
    // the last due instance is filled with the longest unread of the others.
    const size_t due = dueFirst(all);
    const size_t read = std::min(all.size(), std::max<size_t>(1, (due + swas::kTrafficBatch - 1) / swas::kTrafficBatch) * swas::kTrafficBatch);
    for (size_t start = 0; start < read; start += swas::kTrafficBatch) {
      Batch& b = batches_.emplace_back();
      b.targets.assign(all.begin() + start, all.begin() + std::min(read, start + swas::kTrafficBatch));
      for (const Target& t : b.targets) b.dueAt = std::min(b.dueAt, t.dueAt);
    }
    rest_.assign(all.begin() + read, all.end());
  }

  std::optional<int64_t> NextDueAt() const {
    if (next_ == batches_.size()) return std::nullopt;
    return batches_[next_].dueAt;
  }

  void ReadNext(const std::function<void()>& decided) {
    checkBatch(batches_[next_++].targets);
    if (decided && (!work_.intents.empty() || !work_.rules.empty())) decided();
  }

  void Finish() {
    for (const Target& t : rest_) deferredResult(t, "not due");
    // A listing made beside the reading settles the region's error count when it is in.
    if (!work_.failure && !work_.listingBeside) work_.state.erase(StateKey(work_.stateName, kRegionItself));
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
    if (work_.all != nullptr) {
      for (const std::string& id : discover()) {
        if (listedIds.count(id) == 0) targets.push_back({id, work_.all->guard});
      }
    }
    // Least recently read first: when the budget ends the run within the region, the
    // instances it left out lead the next run, so none is starved.
    std::stable_sort(targets.begin(), targets.end(), [this](const Target& a, const Target& b) {
      return lastRead(a.id) < lastRead(b.id);
    });
    return targets;
  }

  // The forecast made at the instance's last reading, and that reading's threshold; none
  // when it was never read or nothing could be decided from it.
  std::optional<Plan> lastPlan(const Target& t) const {
    auto it = work_.state.find(StateKey(work_.name, t.id));
    return it == work_.state.end() ? std::nullopt : PlanAtLastReading(t.guard, it->second);
  }

  // When a due instance fell due, by the rules that make it due (see ReadDue): at its last
  // reading when it has no forecast or its last reading failed (0 when never read).
  int64_t dueAt(const std::optional<Forecast>& forecast, int64_t lastReading, bool failing,
                std::optional<int64_t> lead) const {
    if (failing || !forecast) return lastReading;
    int64_t at = lastReading + ctx_.file.maxReadInterval.count();
    if (forecast->toThreshold) {
      at = std::min(at, lastReading + *forecast->toThreshold / 4);
      if (lead) at = std::min(at, lastReading + *forecast->toThreshold - *lead);
    }
    return at;
  }

  // Moves the instances due for a reading to the front, the nearest to its threshold first
  // (one without a forecast counts as at it); the rest keep their order. How many are due.
  size_t dueFirst(std::vector<Target>& all) const {
    std::vector<std::pair<int64_t, Target>> due, rest;
    for (Target& t : all) {
      const std::optional<Plan> plan = lastPlan(t);
      const std::optional<Forecast> forecast = plan ? plan->forecast : std::nullopt;
      const int64_t since = ctx_.now - lastRead(t.id);
      auto it = work_.state.find(StateKey(work_.name, t.id));
      const bool failing = it != work_.state.end() && it->second.errors > 0;
      const std::optional<int64_t> lead =
          t.guard.leadTime ? std::optional<int64_t>(t.guard.leadTime->count()) : std::nullopt;
      if (!failing && !ReadDue(forecast, since, ctx_.file.maxReadInterval.count(), lead)) {
        rest.emplace_back(0, std::move(t));
        continue;
      }
      int64_t left = 0;
      if (forecast) left = forecast->toThreshold ? std::max<int64_t>(0, *forecast->toThreshold - since) : INT64_MAX;
      t.dueAt = dueAt(forecast, lastRead(t.id), failing, lead);
      due.emplace_back(left, std::move(t));
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    all.clear();
    for (auto* part : {&due, &rest}) {
      for (auto& [_, t] : *part) all.push_back(std::move(t));
    }
    return due.size();
  }

  int64_t lastRead(const std::string& id) const {
    auto it = work_.state.find(StateKey(work_.name, id));
    return it == work_.state.end() ? 0 : it->second.readAt;
  }

  // The region's instances: the last listing, with the pages of a new one under way. The
  // run's lister keeps the listing (see ListRegion); a region it had to list first comes
  // with the statuses of that listing.
  std::vector<std::string> discover() {
    statuses_ = work_.newListingStatus;
    if (!work_.cache) return {};
    std::vector<std::string> ids = work_.cache->ids;
    std::set<std::string> known(ids.begin(), ids.end());
    for (const std::string& id : work_.cache->listing) {
      if (known.insert(id).second) ids.push_back(id);
    }
    return ids;
  }

  // A stop is done once the instance is seen Stopping or Stopped, a start once it is seen
  // Starting or Running. One that has not moved long after is acted on again, with a new
  // token; one of ours undone by hand is guarded again.
  void confirmStops(const std::vector<Target>& all) {
    std::vector<std::string> waiting;
    for (const Target& t : all) {
      if (StatusWanted(work_.state[StateKey(work_.name, t.id)]) && statuses_.count(t.id) == 0) {
        waiting.push_back(t.id);
      }
    }
    if (!waiting.empty() && !ctx_.options.dryRun) {
      std::map<std::string, swas::InstanceStatus> read = statusesOf(waiting);
      statuses_.insert(read.begin(), read.end());
    }
    if (ctx_.options.dryRun) return;
    for (const Target& t : all) {
      auto status = statuses_.find(t.id);
      if (status == statuses_.end()) continue;
      InstanceState& s = work_.state[StateKey(work_.name, t.id)];
      const int64_t stopAt = s.stopAt, startAt = s.startAt;
      switch (Observed(s, status->second, ctx_.now, kConfirmStopSeconds)) {
        case Observation::StopNotTaken:
          unconfirmed_[t.id] = "still Running " + std::to_string((ctx_.now - stopAt) / 60) +
                               " min after the stop; stopping again";
          break;
        case Observation::StartNotTaken:
          unconfirmed_[t.id] = "still Stopped " + std::to_string((ctx_.now - startAt) / 60) +
                               " min after the start; starting again";
          break;
        case Observation::StartedByHand:
          byHand_.insert(t.id);
          break;
        case Observation::Nothing:
        case Observation::StopConfirmed:
        case Observation::StartConfirmed:
          break;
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
      if (!usages->Names(t.id)) {
        undecided(t, "not found in " + work_.name + ": check the id and the region");
      } else if (!usage.ok()) {
        undecided(t, "malformed answer: " + usage.error().Text());
      } else {
        decide(t, **usage);
      }
    }
  }

  InstanceResult resultFor(const Target& t) const {
    InstanceResult r{.region = work_.name, .instance = t.id, .action = t.guard.action,
                     .thresholdText = t.guard.threshold.text, .dryRun = ctx_.options.dryRun};
    if (auto status = statuses_.find(t.id); status != statuses_.end()) r.status = swas::StatusName(status->second);
    return r;
  }

  // Shown with the last reading, its forecast, and how old it is.
  void deferredResult(const Target& t, const std::string& why = "API quota") {
    InstanceResult r = resultFor(t);
    r.decision = Decision::Deferred;
    r.detail = why;
    auto known = work_.state.find(StateKey(work_.name, t.id));
    if (known != work_.state.end() && known->second.readAt > 0) {
      const InstanceState& s = known->second;
      r.remaining = s.lastRemaining;
      r.total = s.lastTotal;
      r.readingAge = std::max<int64_t>(0, ctx_.now - s.readAt);
      r.detail += "; last read " + std::to_string(*r.readingAge / 60) + " min ago";
      if (std::optional<Plan> plan = lastPlan(t)) {
        r.threshold = plan->threshold;
        r.forecast = plan->forecast;
      }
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
      countError(Event{.instance = t.id, .region = work_.name}, StateKey(work_.name, t.id), problem);
    }
    work_.results.push_back(std::move(r));
  }

  void decide(const Target& t, const Map& usage) {
    Result<swas::Reading> reading = swas::ReadPackage(usage, ctx_.options.reading);
    if (!reading.ok()) return undecided(t, "malformed answer: " + reading.error().Text());
    if (Status s = swas::CheckContract(*reading); !s.ok()) return undecided(t, s.error().Text());
    const std::string key = StateKey(work_.name, t.id);
    InstanceState s = work_.state.count(key) ? work_.state[key] : InstanceState{};
    reading->package = Read(s, *reading, ctx_.now);
    Result<Plan> plan = Decide(t.guard, *reading, s);
    if (!plan.ok()) {
      work_.state[key] = s;
      return undecided(t, plan.error().Text());
    }
    std::optional<EstimateShown> own = countOwn(t, *reading, s, *plan);
    InstanceResult r = resultFor(t);
    showReading(*plan, *reading, t, r);
    if (own) {
      const std::string brief = estimateBrief(*own);
      if (!brief.empty() && !plan->onEstimate) r.detail = r.detail.empty() ? brief : r.detail + "; " + brief;
      // A figure of 0 that is no package leaves nothing to estimate from.
      if (reading->remaining > 0) r.estimate = std::move(own);
    }
    KeepMarkers(s, plan->below, plan->warnLevel, reading->remaining, reading->package);
    const size_t eventsBefore = work_.events.size();
    apply(*plan, *reading, t, s, r, key);
    if (plan->open) planRules(t.guard, s, r, t.id, key, true);
    if (plan->warn) {
      NoticeDue(s, Notice::Warn, reading->package);
      if (r.decision == Decision::Ok) r.decision = Decision::Warn;
      work_.events.push_back({eventFor(EventKind::Warn, r), key, Notice::Warn});
    }
    sendOwed(s, r, key, eventsBefore);
    if (Snoozed(s)) showSnooze(*plan, s, t.id, r, eventsBefore);
    work_.state[key] = s;
    work_.results.push_back(std::move(r));
  }

  // The instance that halts this server counts what it has sent since the service's figure,
  // which trails by the metering lag, and halts on that estimate.
  std::optional<EstimateShown> countOwn(const Target& t, const swas::Reading& reading, InstanceState& s,
                                        Plan& plan) {
    const std::optional<OwnCounter>& own = ctx_.options.own;
    if (!own || t.guard.action != config::Action::Halt) return std::nullopt;
    OwnCount count = CountOwn(s.counter, s.history, *own, reading.remaining, ctx_.now, ctx_.now);
    for (std::string& said : count.said) work_.warnings.push_back(t.id + " " + work_.name + ": " + said);
    if (!count.estimate) return std::nullopt;
    ApplyEstimate(plan, reading, *count.estimate, own->haltTakes, s);
    return EstimateShown{.estimate = *count.estimate, .lag = count.lag, .lagAt = ctx_.now,
                         .age = std::max<int64_t>(0, ctx_.now - count.estimate->at)};
  }

  // Said once the counter has seen something sent since the figure. The lag is worked out
  // by this run, and so is the count unless the counter could not be read: only then is an
  // age worth a word.
  static std::string estimateBrief(const EstimateShown& own) {
    if (own.estimate.sent <= 0) return {};
    std::string brief = EstimateBrief(own.estimate, own.lag);
    if (own.age >= 60) brief += ", counter read " + SpanText(own.age) + " ago";
    return brief;
  }

  // A notice an earlier run owes goes again, with this reading's figures.
  void sendOwed(const InstanceState& s, const InstanceResult& r, const std::string& key, size_t eventsBefore) {
    for (auto [notice, kind] : kNoticeEvents) {
      if (!Owed(s, notice)) continue;
      const bool queued = std::any_of(work_.events.begin() + eventsBefore, work_.events.end(),
                                      [notice](const PendingEvent& e) { return e.notice == notice; });
      if (queued) continue;
      auto [as, detail] = OwedAs(s, notice, kind);
      work_.events.push_back({eventFor(as, r, detail), key, notice});
    }
  }

  void showReading(const Plan& plan, const swas::Reading& reading, const Target& t, InstanceResult& r) {
    r.remaining = reading.remaining;
    r.total = reading.total;
    r.overflow = reading.overflow;
    r.threshold = plan.threshold;
    r.warnAt = plan.warnLevel;
    r.readingAge = 0;
    r.forecast = plan.forecast;
    r.early = plan.early;
    r.detail = plan.note;
    if (ThresholdAtTotal(plan, reading)) {
      work_.warnings.push_back(t.id + " " + work_.name + ": threshold " + t.guard.threshold.text + " is at or above the package total " +
                               config::FormatBytes(*reading.total) + ", so every reading acts on it: check the threshold");
      if (r.detail.empty()) r.detail = kThresholdAtTotal;
    }
    if (auto why = unconfirmed_.find(t.id); why != unconfirmed_.end()) r.detail = why->second;
  }

  // What a snooze held back is the decision; every notice says how to end the snooze.
  void showSnooze(const Plan& plan, const InstanceState& s, const std::string& id, InstanceResult& r,
                  size_t eventsBefore) {
    const std::string snooze = SnoozeText(s);
    if (plan.heldBack) {
      r.decision = Decision::Snoozed;
      const char* held = *plan.heldBack == Step::Stop       ? "stop"
                         : *plan.heldBack == Step::Start    ? "start"
                         : *plan.heldBack == Step::Lockdown ? "lockdown"
                                                            : "halt";
      r.detail = SnoozeEnd(s) + ", " + held + " held back";
    } else {
      r.detail = r.detail.empty() ? snooze : r.detail + "; " + snooze;
    }
    const std::string end = snooze + "; to end it: " + UnsnoozeCommand(ctx_.file.path, id);
    for (size_t i = eventsBefore; i < work_.events.size(); ++i) {
      std::string& detail = work_.events[i].event.detail;
      detail = detail.empty() ? end : detail + "; " + end;
    }
  }

  void apply(const Plan& plan, const swas::Reading& reading, const Target& t, InstanceState& s,
             InstanceResult& r, const std::string& key) {
    switch (plan.step) {
      case Step::Nothing:
        r.decision = Decision::Ok;
        break;
      case Step::Notify:
        r.decision = Decision::Notify;
        NoticeDue(s, Notice::Below, reading.package);
        work_.events.push_back({eventFor(EventKind::Below, r), key, Notice::Below});
        break;
      case Step::KeepStopped:
        r.decision = Decision::Stopped;
        if (r.detail.empty()) r.detail = "stopped earlier by traffic-guard";
        break;
      case Step::Stop:
        if (plan.early) StopPlannedEarly(s, reading.remaining);
        stopUnlessStopped(t, s, r, key, reading.package);
        break;
      case Step::Start:
        r.decision = Decision::Start;
        intend(Step::Start, t, key, reading.package);
        break;
      case Step::Forget:
        r.decision = Decision::Ok;
        Forget(s);
        break;
      case Step::Lockdown:
        planRules(t.guard, s, r, t.id, key, false);
        break;
      case Step::Halt:
        r.decision = Decision::Halt;
        work_.halt = eventFor(EventKind::Halt, r);
        break;
    }
  }

  // An instance found stopped is not stopped again. With our token on record it is our own
  // stop; otherwise someone else's, told about once, and never started by us.
  void stopUnlessStopped(const Target& t, InstanceState& s, InstanceResult& r,
                         const std::string& key, const std::string& package) {
    auto status = statuses_.find(t.id);
    if (status != statuses_.end() && swas::IsDown(status->second)) {
      FoundStoppedRow(work_, s, r, key, package, eventFor(EventKind::Stop, r), ctx_.now);
      return;
    }
    r.decision = Decision::Stop;
    std::string note;
    if (byHand_.count(t.id) != 0) r.detail = note = StartedByHandNote(ctx_.file.path, t.id);
    intend(Step::Stop, t, key, package, note);
  }

  void intend(Step step, const Target& t, const std::string& key, const std::string& package,
              const std::string& note = {}) {
    work_.intents.push_back(Intent{.step = step, .id = t.id, .key = key, .package = package,
                                   .result = work_.results.size(), .note = note});
  }

 private:
  std::map<std::string, swas::InstanceStatus> statuses_;  // from this run's listing or status reads
  std::map<std::string, std::string> unconfirmed_;
  std::set<std::string> byHand_;  // stopped by us, and found started by someone since
  std::vector<Batch> batches_;
  size_t next_ = 0;
  std::vector<Target> rest_;  // not due, not read
};

// A region's listing, apart from its reading: List makes the calls and only reads the work,
// which may be a reader's meanwhile; Adopt takes the answer in, where the work is this
// thread's own.
class RegionLister : RegionCalls {
 public:
  using RegionCalls::RegionCalls;

  void List() {
    if (!initStatus_.ok() || (ctx_.account != nullptr && ctx_.account->Get())) return;
    swas::ListingSoFar from;
    // A listing under way goes on where the budget stopped it, unless the file changed since.
    if (work_.cache && work_.cache->listingPage > 0 && work_.cache->configStamp == ctx_.configStamp) {
      from = {.ids = work_.cache->listing, .nextPage = work_.cache->listingPage};
    }
    work_.newListing = api_->ListInstances(from);
  }

  void Adopt() {
    if (work_.newListing) {
      Result<swas::Discovery> found = std::move(*work_.newListing);
      work_.newListing.reset();
      settle(found);
    }
    if (work_.listingBeside && !work_.failure) work_.state.erase(StateKey(work_.stateName, kRegionItself));
  }

 private:
  void settle(Result<swas::Discovery>& found) {
    if (!found.ok()) return regionCallFailed(found.error());
    RegionCache& cache = work_.cache ? *work_.cache : work_.cache.emplace();
    if (found->stoppedBy) {
      cache.listing.clear();
      cache.listingPage = 0;
      if (!leftForLater(*found->stoppedBy)) return failRegion(accountOr(*found->stoppedBy));
      // Its pages are kept, and the next run asks only for the rest.
      cache.listing = std::move(found->ids);
      cache.listingPage = found->nextPage;
      cache.configStamp = ctx_.configStamp;
      return;
    }
    work_.note = found->note;
    work_.newListingStatus = std::move(found->status);
    cache = RegionCache{.ids = std::move(found->ids), .listedAt = ctx_.now, .configStamp = ctx_.configStamp};
  }
};

}  // namespace

bool ListingDue(const RegionWork& work, const RegionContext& context) {
  if (work.all == nullptr) return false;
  const std::optional<RegionCache>& cache = work.cache;
  return !(cache && cache->listedAt && cache->configStamp == context.configStamp &&
           context.now - *cache->listedAt < context.file.discoverEvery.count());
}

bool HasListing(const RegionWork& work) {
  return work.cache && !(work.cache->ids.empty() && work.cache->listing.empty());
}

void ListRegion(RegionWork& work, const RegionContext& context) { RegionLister(work, context).List(); }

void AdoptListing(RegionWork& work, const RegionContext& context) { RegionLister(work, context).Adopt(); }

std::string NewBatchToken() {
  return "tg-" + hex64(static_cast<uint64_t>(RandomInt63())) +
         hex64(static_cast<uint64_t>(RandomInt63()));
}

struct RegionReading::Check : RegionCheck {
  using RegionCheck::RegionCheck;
};

RegionReading::RegionReading(RegionWork& work, const RegionContext& context)
    : check_(std::make_unique<Check>(work, context)) {
  check_->Start();
}

RegionReading::~RegionReading() = default;

std::optional<int64_t> RegionReading::NextDueAt() const { return check_->NextDueAt(); }

void RegionReading::ReadNext(const std::function<void()>& decided) { check_->ReadNext(decided); }

void RegionReading::Finish() { check_->Finish(); }

}  // namespace tg::fleet
