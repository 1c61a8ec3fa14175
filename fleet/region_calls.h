// The half of a region's run both of its classes share: the region's client and calls, and
// how a failed call counts. Only fleet/region_*.cpp include it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "client/client.h"
#include "client/sdk_error.h"
#include "fleet/advice.h"
#include "fleet/region_work.h"
#include "fleet/fleet.h"
#include "swas/api.h"
#include "swas/errors.h"
#include "swas/instance_status.h"

namespace tg::fleet::internal {

inline constexpr char kAccountRefused[] = "the account was refused (see above)";

// Per exchange: one stuck region must not hold a worker for the whole run.
inline constexpr int64_t kReadTimeoutMs = 30000;
inline constexpr int64_t kConnectTimeoutS = 10;



// A stop found done already: our own (a token of ours on record) or someone else's, whose
// notice is told once per package.
inline void FoundStoppedRow(RegionWork& work, InstanceState& s, InstanceResult& r, const std::string& key,
                            const std::string& package, Event event, int64_t now) {
  const bool ours = s.stopToken.has_value();
  const bool tell = FoundStopped(s, package, now);
  if (ours) {
    r.decision = Decision::Stopped;
    r.detail = "stopped by traffic-guard";
    return;
  }
  r.decision = Decision::AlreadyStopped;
  r.detail = "not by traffic-guard, so never started by it";
  if (!tell) return;
  event.detail = kAlreadyStoppedNotice;
  work.events.push_back({std::move(event), key, Notice::AlreadyStopped});
}

class RegionCalls {
 public:
  RegionCalls(RegionWork& work, const RegionContext& ctx) : work_(work), ctx_(ctx) {
    const credentials::AccessKeys& keys = ctx.file.accounts[work.account].keys;
    client::Config config{.AccessKeyId = keys.id,
                          .AccessKeySecret = keys.secret,
                          .SecurityToken = keys.token,
                          .ReadTimeout = kReadTimeoutMs,
                          .ConnectTimeout = kConnectTimeoutS,
                          .Endpoint = EndpointFor(ctx.file, work.name)};
    initStatus_ = client_.Init(&config);
    auto sleep = ctx.env.sleep ? ctx.env.sleep : [](int64_t s) {
      std::this_thread::sleep_for(std::chrono::seconds(s));
    };
    swas::CallGate gate;
    if (CallQuota* quota = ctx.quota) gate = GateOf(*quota);
    api_.emplace(client_, work.name, ctx.env.call ? ctx.env.call : client::CallThroughClient,
                 sleep, std::move(gate));
  }

 protected:
  // A lockdown's share (region_lockdown.cpp): the firewall read and this run's rule calls
  // planned while the instance is checked; the calls made once their tokens are saved.
  void planRules(const config::Guard& guard, InstanceState& s, InstanceResult& r, const std::string& id,
                 const std::string& key, bool open);
  void makeRuleCalls(const RuleCalls& calls);
  void finishRules(InstanceState& s, InstanceResult& r, const RuleCalls& calls,
                   const std::vector<ClosedRule>& done, int64_t left);

  // Counted once a run however many calls failed, so an outage makes one notification,
  // not one per instance.
  void failRegion(const std::string& problem) {
    if (work_.failure) return;
    work_.failure = problem;
    countError(Event{.instance = kRegionItself, .region = work_.name},
               StateKey(work_.stateName, kRegionItself), problem);
  }

  // Reported on every run in the log; notified once it has persisted.
  void countError(Event event, const std::string& key, const std::string& problem) {
    const int64_t errors = Undecided(work_.state[key]);
    if (errors != kPersistentErrorRuns) return;
    event.kind = EventKind::Error;
    event.detail = "for " + std::to_string(errors) + " runs in a row: " + problem;
    work_.events.push_back({std::move(event), key});
  }

  // A call left for the next run: by our budget, or by the service's rate.
  bool leftForLater(const Error& error) {
    if (swas::IsThrottling(error)) work_.throttled = true;
    if (!IsDeferred(error) && !swas::IsThrottling(error)) return false;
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
                 // One acted on early says why: its forecast.
                 .detail = detail.empty() && r.early ? r.detail : std::move(detail),
                 .forecast = r.forecast};
  }

  // Statuses of these instances, read a hundred at a time; what could not be read is absent.
  std::map<std::string, swas::InstanceStatus> statusesOf(const std::vector<std::string>& ids) {
    std::map<std::string, swas::InstanceStatus> out;
    for (size_t start = 0; start < ids.size(); start += swas::kTrafficBatch) {
      const size_t end = std::min(ids.size(), start + swas::kTrafficBatch);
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
  std::optional<swas::RegionApi> api_;
};

}  // namespace tg::fleet::internal
