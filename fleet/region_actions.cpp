#include "fleet/region_check.h"

#include "fleet/region_calls.h"

namespace tg::fleet {
namespace {

using namespace internal;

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
    for (const RuleCalls& calls : work_.rules) makeRuleCalls(calls);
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
    const std::string code = swas::CodeOf(done.error());
    if (leftForLater(done.error())) {
      for (const Intent* i : batch) later(*i, "API quota");
    } else if (code == swas::kIncorrectInstanceStatus || code == swas::kInstanceNotFound) {
      sortOut(stop, batch);
    } else {
      for (const Intent* i : batch) failed(stop, *i, Explain(done.error()));
    }
  }

  void succeeded(bool stop, const Intent& i) {
    InstanceState& s = work_.state[i.key];
    InstanceResult& r = work_.results[i.result];
    if (stop) {
      StopAccepted(s, ctx_.now);
      r.decision = Decision::Stop;
    } else {
      StartAccepted(s, ctx_.now);
      r.decision = Decision::Start;
    }
    work_.events.push_back({eventFor(stop ? EventKind::Stop : EventKind::Start, r, i.note), i.key,
                            stop ? Notice::Stop : Notice::Start});
  }

  // The call is made again on the next run, with the same token where it still fits.
  void later(const Intent& i, const std::string& why) {
    InstanceResult& r = work_.results[i.result];
    r.decision = Decision::Deferred;
    r.detail = why;
  }

  void failed(bool stop, const Intent& i, const std::string& problem) {
    InstanceResult& r = work_.results[i.result];
    r.decision = stop ? Decision::StopFailed : Decision::StartFailed;
    r.detail = problem;
    r.failed = true;
    countError(eventFor(EventKind::Error, r), i.key, std::string(stop ? "stop" : "start") + " failed: " + problem);
  }

  // The whole batch was refused for some of its instances: their statuses say which, and
  // the rest go again on the next run with a new token, written ahead like this one.
  void sortOut(bool stop, const std::vector<const Intent*>& batch) {
    std::vector<std::string> ids;
    for (const Intent* i : batch) ids.push_back(i->id);
    const std::map<std::string, swas::InstanceStatus> statuses = statusesOf(ids);
    for (const Intent* i : batch) {
      InstanceState& s = work_.state[i->key];
      InstanceResult& r = work_.results[i->result];
      auto status = statuses.find(i->id);
      if (status == statuses.end()) {
        failed(stop, *i, "not found in " + work_.name + ": check the id and the region");
        TokenDropped(s, stop);
      } else if (stop && swas::IsDown(status->second)) {
        // A token of this run's own was refused: someone else stopped it. One carried from
        // an earlier run may be ours, made by a run that did not live to record it.
        if (i->fresh) TokenDropped(s, true);
        FoundStoppedRow(work_, s, r, i->key, i->package, eventFor(EventKind::Stop, r), ctx_.now);
      } else if (!stop && swas::IsUp(status->second)) {
        StartedBySomeoneElse(s);
        r.decision = Decision::Ok;
        r.detail = "started already, not by traffic-guard";
      } else {
        TokenDropped(s, stop);
        const std::string_view name = swas::StatusName(status->second);
        later(*i, (name.empty() ? std::string("in a status not known here") : std::string(name)) +
                      " now; tried again on the next run");
      }
    }
  }
};

}  // namespace

void CarryOut(RegionWork& work, const RegionContext& context) { RegionActions(work, context).Run(); }

}  // namespace tg::fleet
