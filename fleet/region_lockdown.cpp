// A lockdown's share of a region's run: the instance's firewall is read while the instance is
// checked, and its rules are closed (or, at renewal, opened) once their tokens are saved with
// the state. Every change to the record goes through the instance's owner (instance.h).
#include <algorithm>
#include <limits>

#include "fleet/region_calls.h"

namespace tg::fleet::internal {
namespace {

std::string escalation(const config::Guard& guard) {
  if (!guard.then || !guard.thenAt) return {};
  return "at " + guard.thenAt->text + " left it is " +
         (*guard.then == config::Action::Halt ? "halted" : "stopped");
}

std::string rulesText(int64_t n) { return std::to_string(n) + (n == 1 ? " inbound rule" : " inbound rules"); }

// The row's detail is the lockdown's; beside another decision, the plan is said after its own.
void setDetail(InstanceResult& r, const RuleCalls& calls, const std::string& text, bool planned = false) {
  if (!calls.beside) {
    r.detail = text;
  } else if (planned) {
    r.detail = r.detail.empty() ? text : r.detail + "; " + text;
  }
}

ClosedRule asClosed(const swas::FirewallRule& rule) {
  return ClosedRule{.ruleId = rule.ruleId, .port = rule.port, .protocol = rule.protocol,
                    .sourceCidrIp = rule.sourceCidrIp};
}

}  // namespace

void RegionCalls::planRules(const config::Guard& guard, InstanceState& s, InstanceResult& r,
                            const std::string& id, const std::string& key, bool open) {
  const bool fresh = !open && LockdownBegun(s);
  if (!open) {
    r.decision = Decision::Lockdown;
    if (!fresh && s.lockdown->complete) {
      r.decision = Decision::Locked;
      r.detail = rulesText(s.lockdown->Closed()) + " closed by traffic-guard";
      return;
    }
  }
  // A dry run reads the firewall all the same; it changes nothing.
  Result<std::vector<swas::FirewallRule>> rules = api_->FirewallRules(id);
  if (!rules.ok()) {
    // A start at the same renewal keeps its decision; the opening waits for the next run.
    const bool beside = open && r.decision != Decision::Ok;
    if (leftForLater(rules.error())) {
      if (!beside) r.decision = Decision::Deferred;
      r.detail = beside ? r.detail + "; rules opened on a later run" : "API quota";
      return;
    }
    const std::string problem = accountOr(rules.error());
    if (!beside) r.decision = open ? Decision::UnlockFailed : Decision::LockdownFailed;
    r.detail = beside ? r.detail + "; firewall not read: " + problem : problem;
    r.failed = true;
    countError(eventFor(EventKind::Error, r), key, "firewall not read: " + problem);
    return;
  }
  RuleCalls calls{.open = open, .instance = id, .key = key, .result = work_.results.size(),
                  .keepPorts = guard.keepPorts, .escalation = escalation(guard)};
  std::map<std::string, const swas::FirewallRule*> byId;
  for (const swas::FirewallRule& rule : *rules) byId[rule.ruleId] = &rule;
  if (!open) {
    const ClosePlan plan = PlanClose(*rules, guard.keepPorts, *s.lockdown, std::numeric_limits<int64_t>::max());
    if (!ctx_.options.dryRun) RulesFound(s, plan.found);
    for (const CloseStep& step : plan.close) {
      calls.rules.push_back(*byId[step.ruleId]);
      calls.tokens.push_back(step.token.value_or(""));
    }
    calls.fresh = fresh;
  } else {
    const OpenPlan plan = PlanOpen(*rules, *s.lockdown);
    if (!ctx_.options.dryRun) {
      OpeningBegun(s);
      for (const std::string& ruleId : plan.settled) RuleDone(s, ruleId);
      for (const auto& [rule, why] : plan.leftAlone) RuleDone(s, rule.ruleId);
    }
    for (const OpenStep& step : plan.open) {
      calls.rules.push_back(*byId[step.ruleId]);
      calls.tokens.push_back(step.token.value_or(""));
    }
    calls.leftAlone = plan.leftAlone;
    // A start at the same renewal stays the row's decision; the opening is said beside it.
    calls.beside = r.decision != Decision::Ok;
    if (!calls.beside) r.decision = Decision::Unlock;
  }
  setDetail(r, calls, (open ? "opening " : "closing ") + rulesText(static_cast<int64_t>(calls.rules.size())), true);
  if (ctx_.options.dryRun) return;
  if (calls.rules.empty()) {
    // Nothing to call: said now, as the calls would have said it.
    finishRules(s, r, calls, {}, 0);
    return;
  }
  work_.rules.push_back(std::move(calls));
}

void RegionCalls::makeRuleCalls(const RuleCalls& calls) {
  InstanceState& s = work_.state[calls.key];
  InstanceResult& r = work_.results[calls.result];
  std::vector<ClosedRule> done;
  int64_t left = 0;
  for (size_t i = 0; i < calls.rules.size(); ++i) {
    const swas::FirewallRule& rule = calls.rules[i];
    Status made = api_->ChangeFirewallRule(calls.open ? swas::kEnableFirewallRule : swas::kDisableFirewallRule,
                                           calls.instance, rule.ruleId, calls.tokens[i]);
    const std::string code = made.ok() ? std::string() : swas::CodeOf(made.error());
    if (made.ok()) {
      calls.open ? RuleDone(s, rule.ruleId) : RuleClosed(s, rule.ruleId);
      done.push_back(asClosed(rule));
    } else if (code == swas::kIncorrectFirewallRuleStatus || code == swas::kFirewallRuleNotFound) {
      // Closed or opened already, or gone, and not by this token: someone else's doing.
      if (calls.open) {
        RuleDone(s, rule.ruleId);
      } else {
        RuleNotOurs(s, rule.ruleId);
      }
    } else if (leftForLater(made.error())) {
      left = static_cast<int64_t>(calls.rules.size() - i);
      break;
    } else {
      left = static_cast<int64_t>(calls.rules.size() - i);
      r.decision = calls.open ? Decision::UnlockFailed : Decision::LockdownFailed;
      r.detail = accountOr(made.error());
      r.failed = true;
      countError(eventFor(EventKind::Error, r), calls.key,
                 std::string(calls.open ? "unlock" : "lockdown") + " failed: " + r.detail);
      break;
    }
  }
  finishRules(s, r, calls, done, left);
}

void RegionCalls::finishRules(InstanceState& s, InstanceResult& r, const RuleCalls& calls,
                              const std::vector<ClosedRule>& done, int64_t left) {
  const int64_t made = static_cast<int64_t>(done.size());
  std::string notice;
  if (!calls.open) {
    RulesLeft(s, left);
    if (!r.failed) {
      setDetail(r, calls, "closed " + rulesText(s.lockdown->Closed()) +
                              (left > 0 ? ", " + std::to_string(left) + " left for the next run" : ""));
      if (made == 0 && left > 0) r.decision = Decision::Deferred;
    }
    if (made > 0 || calls.fresh) {
      notice = CloseNotice(done, s.lockdown->Closed(), left, calls.keepPorts, calls.escalation);
    }
  } else {
    if (!r.failed) {
      setDetail(r, calls, "opened " + rulesText(made) +
                              (left > 0 ? ", " + std::to_string(left) + " left for the next run" : ""));
      if (made == 0 && left > 0 && !calls.beside) r.decision = Decision::Deferred;
    }
    if (made > 0 || !calls.leftAlone.empty()) notice = OpenNotice(done, calls.leftAlone);
  }
  if (!notice.empty()) {
    LockdownNoticeDue(s, notice);
    // An earlier run's notice queued while the instance was read goes out as one with this one.
    Event event = eventFor(calls.open ? EventKind::Unlock : EventKind::Lockdown, r, *s.lockdown->owed);
    auto queued = std::find_if(work_.events.begin(), work_.events.end(), [&](const PendingEvent& e) {
      return e.key == calls.key && e.notice == Notice::Lockdown;
    });
    if (queued != work_.events.end()) {
      queued->event = std::move(event);
    } else {
      work_.events.push_back({std::move(event), calls.key, Notice::Lockdown});
    }
  }
  r.locked = !s.lockdown->opening;
  r.rulesClosed = s.lockdown->Closed();
  r.rulesLeft = s.lockdown->left;
  LockdownSettled(s);
}

}  // namespace tg::fleet::internal
