// A lockdown: below the threshold every enabled inbound firewall rule is closed except those
// for the ports kept open (SSH by default), so the instance stops serving but stays
// reachable; at renewal exactly the rules it closed are opened again. The record of what it
// closed lives in the instance's state, each rule saved before the call that closes it, so a
// run killed half way leaves nothing closed that a later run would not open. Pure: the
// calls, their tokens and the saving are the caller's.
//
//   ClosePlan plan = PlanClose(rules, guard.keepPorts, state.lockdown, 20);
//   for (const CloseStep& step : plan.close) { SaveClosing(record, rule, token); save; call; MarkClosed(...); }
//   OpenPlan open = PlanOpen(rules, state.lockdown);      // at renewal
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "swas/firewall.h"

namespace tg::fleet {

// One rule the lockdown closes, as it was then: a person's change to it shows at renewal.
struct ClosedRule {
  std::string ruleId;
  std::string port, protocol, sourceCidrIp;
  std::string token;  // the disable call's ClientToken, saved before the call
  bool done = false;  // the call succeeded, or the rule was found closed after it
  std::optional<std::string> openToken;  // the enable call's, saved before it at renewal

  bool operator==(const ClosedRule&) const = default;
};

struct Lockdown {
  std::vector<ClosedRule> rules;  // in the order closed
  int64_t left = 0;       // rules still to close after the last run, for want of calls
  // The last listing left nothing to close: the firewall is not listed again until renewal.
  bool complete = false;
  // Renewed: what is left are rules still to open and the notice of it.
  bool opening = false;
  // A notice decided and not delivered yet: owed until a channel takes it.
  std::optional<std::string> owed;

  int64_t Closed() const;
  bool operator==(const Lockdown&) const = default;
};

// Whether the rule opens any of the ports kept: a range that holds one is kept whole, as
// closing it would close that port too.
bool KeepsPort(const swas::FirewallRule& rule, const std::vector<int>& keepPorts);

struct CloseStep {
  std::string ruleId;
  // The token saved by a run that did not live to see the answer: the service takes the
  // same call again as the one it may have made. None: a token of its own.
  std::optional<std::string> token;
};

struct ClosePlan {
  std::vector<CloseStep> close;     // in the listing's order, at most the calls allowed
  int64_t left = 0;                 // to close after these, in a later run
  std::vector<std::string> found;   // saved rules found closed: a killed run's call took
};

// Every enabled rule not kept is closed, also one a person opened again meanwhile: while
// the package is low, it stays locked, as a stopped instance is stopped again.
ClosePlan PlanClose(const std::vector<swas::FirewallRule>& rules, const std::vector<int>& keepPorts,
                    const Lockdown& record, int64_t calls);

// Before the disable call: the rule and its token are saved, replacing any earlier entry.
void SaveClosing(Lockdown& record, const swas::FirewallRule& rule, const std::string& token);
// After it succeeded, or the listing found the rule closed.
void MarkClosed(Lockdown& record, const std::string& ruleId);

enum class LeftAlone {
  Deleted,        // no longer listed
  Changed,        // its port, protocol or source is not what was closed
  OpenedByHand,   // enabled again by a person before the renewal
  StatusUnknown,  // a status this tool does not know
};

struct OpenStep {
  std::string ruleId;
  std::optional<std::string> token;  // saved by a run that did not live to see the answer
};

struct OpenPlan {
  std::vector<OpenStep> open;  // in the order they were closed
  std::vector<std::pair<ClosedRule, LeftAlone>> leftAlone;
  // Done with, and nothing to tell: a close that was never made, an open a killed run made.
  std::vector<std::string> settled;
};

// At renewal: opens exactly what the lockdown closed and a person has not touched since.
OpenPlan PlanOpen(const std::vector<swas::FirewallRule>& rules, const Lockdown& record);

// Before the enable call.
void SaveOpening(Lockdown& record, const std::string& ruleId, const std::string& token);
// Opened, left alone and told, or settled: the entry goes.
void Forget(Lockdown& record, const std::string& ruleId);

// One instance's rule calls for a run: decided while it is checked, their tokens saved with
// the state before any is made.
struct RuleCalls {
  bool open = false;         // opening at renewal; else closing
  std::string instance, key;  // the instance id and its state entry
  size_t result = 0;          // its row among the run's results
  std::vector<swas::FirewallRule> rules;  // in the order they are called
  std::vector<std::string> tokens;        // one per rule; empty: a new one is given
  std::vector<std::pair<ClosedRule, LeftAlone>> leftAlone;  // told with the opening
  std::vector<int> keepPorts;
  std::string escalation;  // what follows the lockdown, for its notice; empty: nothing
  bool fresh = false;      // the lockdown begins with this run: told even with nothing to close
  bool beside = false;     // the row's decision is another's (a start at the same renewal)
};

// "locked down: closed 3 inbound rules (80, 443, 8080), kept 22 open; 2 left for the next
// run" and what comes next: the escalation, or plainly that the package can still run out.
std::string CloseNotice(const std::vector<ClosedRule>& closedNow, int64_t closedInAll, int64_t left,
                        const std::vector<int>& keepPorts, const std::string& escalation);
// "opened again 3 inbound rules (80, 443, 8080); left alone: ..." after a renewal.
std::string OpenNotice(const std::vector<ClosedRule>& opened,
                       const std::vector<std::pair<ClosedRule, LeftAlone>>& leftAlone);

// For the status view: "locked down: 2 inbound rules closed, 3 left", "opening at renewal:
// 1 inbound rule still closed".
std::string LockdownText(const Lockdown& record);

// The state's form: {"rules": [{"id", "port", "protocol", "cidr", "token", "done",
// "openToken"}], "left": n, "complete": b, "opening": b, "owed": text}. Strict, as the state is: a record read in part
// could leave a rule closed for ever.
Value LockdownToJson(const Lockdown& record);
Result<Lockdown> LockdownFromJson(const Value& value);

}  // namespace tg::fleet
