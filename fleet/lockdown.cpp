/*
 * Plans and records the closing of a server's enabled inbound firewall rules, and their opening
 * again, and stores that record as JSON. PlanClose takes the rule listing, the ports to keep and
 * the saved record, and yields close steps within a call budget. SaveClosing and MarkClosed then
 * record each call before and after it. PlanOpen sorts each saved rule into open, left alone or
 * settled, and SaveOpening and Forget record that side. CloseNotice, OpenNotice and LockdownText
 * build texts from the same entries. LockdownToJson writes only fields that differ from their
 * defaults, and LockdownFromJson reads them back and rejects any unknown key.
 */
#include "fleet/lockdown.h"

#include <algorithm>
#include <map>

namespace tg::fleet {
namespace {

// A linear search by rule id; it returns the first match, or null when the rule is not saved.
ClosedRule* entryOf(Lockdown& record, const std::string& ruleId) {
  for (ClosedRule& r : record.rules) {
    if (r.ruleId == ruleId) return &r;
  }
  return nullptr;
}

// Port, protocol and source CIDR decide whether a listed rule is still the one closed; its status
// is not compared.
bool sameRule(const ClosedRule& closed, const swas::FirewallRule& now) {
  return closed.port == now.port && closed.protocol == now.protocol &&
         closed.sourceCidrIp == now.sourceCidrIp;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A rule with no port is named by its id. Ports "22" and "" with id "r9" give "22, r9".
std::string portList(const std::vector<ClosedRule>& rules) {
  std::string out;
  for (const ClosedRule& r : rules) {
    if (!out.empty()) out += ", ";
    out += r.port.empty() ? r.ruleId : r.port;
  }
  return out;
}

std::string whyLeftAlone(LeftAlone why) {
  switch (why) {
    case LeftAlone::Deleted: return "deleted";
    case LeftAlone::Changed: return "changed by a person";
    case LeftAlone::OpenedByHand: return "enabled by a person";
    case LeftAlone::StatusUnknown: return "in a status this tool does not know";
  }
  return "";
}

// A missing key or an absent value is an error only when required; otherwise the result is an
// empty string.
Result<std::string> textField(const Map& m, const char* key, bool required) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsAbsent()) {
    if (required) return Error(std::string("a closed rule has no \"") + key + "\"");
    return std::string();
  }
  const std::string* s = it->second.As<std::string>();
  if (s == nullptr) return Error(std::string("a closed rule's \"") + key + "\" is not a text");
  return *s;
}

Result<ClosedRule> closedRuleFromJson(const Value& value) {
  const Map* m = value.As<Map>();
  if (m == nullptr) return Error("a closed rule is not an object");
  // Any key outside this set rejects the whole rule, and with it the lockdown.
  static const char* const kKeys[] = {"id", "port", "protocol", "cidr", "token", "done", "openToken"};
  for (const auto& [key, v] : *m) {
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; })) {
      return Error("a closed rule has an unknown key \"" + key + "\"");
    }
  }
  ClosedRule r;
  for (auto [key, field, required] :
       {std::tuple{"id", &r.ruleId, true}, std::tuple{"port", &r.port, false},
        std::tuple{"protocol", &r.protocol, false}, std::tuple{"cidr", &r.sourceCidrIp, false},
        std::tuple{"token", &r.token, true}}) {
    Result<std::string> text = textField(*m, key, required);
    if (!text.ok()) return text.error();
    *field = *text;
  }
  // An absent "done" leaves the ClosedRule default.
  if (auto it = m->find("done"); it != m->end()) {
    const bool* b = it->second.As<bool>();
    if (b == nullptr) return Error("a closed rule's \"done\" is not a boolean");
    r.done = *b;
  }
  // A present "openToken" must be text, and an absent value is rejected. Without the key the token
  // stays unset.
  if (m->count("openToken") != 0) {
    Result<std::string> text = textField(*m, "openToken", true);
    if (!text.ok()) return text.error();
    r.openToken = *text;
  }
  return r;
}

}  // namespace

// Only entries confirmed closed count. Rules saved before their call, but never seen closed, do
// not count.
int64_t Lockdown::Closed() const {
  return std::count_if(rules.begin(), rules.end(), [](const ClosedRule& r) { return r.done; });
}

// A port the range parser cannot read is never kept open. A rule covering 8000 to 8100 is kept
// when keepPorts holds 8080.
bool KeepsPort(const swas::FirewallRule& rule, const std::vector<int>& keepPorts) {
  std::optional<std::pair<int, int>> range = swas::PortRange(rule.port);
  if (!range) return false;
  return std::any_of(keepPorts.begin(), keepPorts.end(),
                     [&](int p) { return p >= range->first && p <= range->second; });
}

ClosePlan PlanClose(const std::vector<swas::FirewallRule>& rules, const std::vector<int>& keepPorts,
                    const Lockdown& record, int64_t calls) {
  ClosePlan plan;
  std::map<std::string, const ClosedRule*> saved;
  for (const ClosedRule& r : record.rules) saved[r.ruleId] = &r;
  for (const swas::FirewallRule& rule : rules) {
    auto it = saved.find(rule.ruleId);
    const ClosedRule* entry = it == saved.end() ? nullptr : it->second;
    // A disabled rule saved but not yet done was closed by a run that did not record it. It goes
    // to found, and the next check skips it, since it is not enabled.
    if (rule.status == swas::RuleStatus::Disabled && entry != nullptr && !entry->done) {
      plan.found.push_back(rule.ruleId);
    }
    if (rule.status != swas::RuleStatus::Enabled || KeepsPort(rule, keepPorts)) continue;
    // The call budget caps close steps. With calls 2 and five closable rules, there are two steps
    // and left is 3.
    if (static_cast<int64_t>(plan.close.size()) >= calls) {
      ++plan.left;
      continue;
    }
    CloseStep step{.ruleId = rule.ruleId};
    // A rule closed and opened again by hand gets a call of its own: the old token would
    // only repeat the first call's answer.
    if (entry != nullptr && !entry->done) step.token = entry->token;
    plan.close.push_back(std::move(step));
  }
  return plan;
}

// A rule closed again replaces its entry whole, so done and any open token from an earlier close
// are dropped.
void SaveClosing(Lockdown& record, const swas::FirewallRule& rule, const std::string& token) {
  ClosedRule fresh{.ruleId = rule.ruleId, .port = rule.port, .protocol = rule.protocol,
                   .sourceCidrIp = rule.sourceCidrIp, .token = token};
  if (ClosedRule* entry = entryOf(record, rule.ruleId)) {
    *entry = std::move(fresh);
  } else {
    record.rules.push_back(std::move(fresh));
  }
}

void MarkClosed(Lockdown& record, const std::string& ruleId) {
  if (ClosedRule* entry = entryOf(record, ruleId)) entry->done = true;
}

OpenPlan PlanOpen(const std::vector<swas::FirewallRule>& rules, const Lockdown& record) {
  OpenPlan plan;
  std::map<std::string, const swas::FirewallRule*> listed;
  for (const swas::FirewallRule& r : rules) listed[r.ruleId] = &r;
  for (const ClosedRule& entry : record.rules) {
    auto it = listed.find(entry.ruleId);
    const swas::FirewallRule* now = it == listed.end() ? nullptr : it->second;
    // Saved but never seen closed: the call may never have been made. Found closed now, it
    // was (by a run that died before the answer) and is opened; otherwise nothing is owed.
    const bool ours = entry.done || (now != nullptr && now->status == swas::RuleStatus::Disabled);
    std::optional<LeftAlone> why;
    // Checks run in order: deleted, changed, enabled, unknown status. A rule that is disabled and
    // unchanged falls through to be opened, reusing any saved open token.
    if (now == nullptr) {
      why = LeftAlone::Deleted;
    } else if (!sameRule(entry, *now)) {
      why = LeftAlone::Changed;
    } else if (now->status == swas::RuleStatus::Enabled) {
      // Enabled after our own open call: a run that died before it could forget the rule.
      if (entry.openToken || !entry.done) {
        plan.settled.push_back(entry.ruleId);
        continue;
      }
      why = LeftAlone::OpenedByHand;
    } else if (now->status == swas::RuleStatus::Other) {
      why = LeftAlone::StatusUnknown;
    }
    if (!why) {
      plan.open.push_back(OpenStep{.ruleId = entry.ruleId, .token = entry.openToken});
    } else if (ours) {
      plan.leftAlone.emplace_back(entry, *why);
    } else {
      plan.settled.push_back(entry.ruleId);
    }
  }
  return plan;
}

void SaveOpening(Lockdown& record, const std::string& ruleId, const std::string& token) {
  if (ClosedRule* entry = entryOf(record, ruleId)) entry->openToken = token;
}

void Forget(Lockdown& record, const std::string& ruleId) {
  // This removes every entry with this id; an id not saved changes nothing.
  std::erase_if(record.rules, [&](const ClosedRule& r) { return r.ruleId == ruleId; });
}

std::string CloseNotice(const std::vector<ClosedRule>& closedNow, int64_t closedInAll, int64_t left,
                        const std::vector<int>& keepPorts, const std::string& escalation) {
  std::string text = "locked down: closed " + plural(closedNow.size(), "inbound rule", "inbound rules");
  if (!closedNow.empty()) text += " (" + portList(closedNow) + ")";
  // The total is added only when earlier runs closed more than this run. Four closed in all with
  // one now gives "1 inbound rule (22), 4 in all".
  if (closedInAll > static_cast<int64_t>(closedNow.size())) {
    text += ", " + std::to_string(closedInAll) + " in all";
  }
  std::string kept;
  // The kept ports are joined with commas, in the order given.
  for (int p : keepPorts) kept += (kept.empty() ? "" : ", ") + std::to_string(p);
  text += kept.empty() ? "; no port kept open" : "; kept " + kept + " open";
  if (left > 0) text += "; " + plural(static_cast<size_t>(left), "rule", "rules") + " left for the next run";
  text += escalation.empty()
              ? ". Traffic this server starts itself goes on: the package can still run out"
              : ". Traffic this server starts itself goes on; " + escalation;
  return text;
}

std::string OpenNotice(const std::vector<ClosedRule>& opened,
                       const std::vector<std::pair<ClosedRule, LeftAlone>>& leftAlone) {
  std::string text = "opened again " + plural(opened.size(), "inbound rule", "inbound rules");
  if (!opened.empty()) text += " (" + portList(opened) + ")";
  if (!leftAlone.empty()) {
    text += "; left alone:";
    for (size_t i = 0; i < leftAlone.size(); ++i) {
      const auto& [rule, why] = leftAlone[i];
      text += (i == 0 ? " rule " : "; rule ") + rule.ruleId;
      if (!rule.port.empty()) text += " (port " + rule.port + ")";
      text += ", " + whyLeftAlone(why);
    }
  }
  return text;
}

std::string LockdownText(const Lockdown& record) {
  if (record.opening) {
    // While opening, every saved entry counts as still closed, done or not.
    return "opening at renewal: " + plural(record.rules.size(), "inbound rule", "inbound rules") + " still closed";
  }
  std::string text = "locked down: " + plural(static_cast<size_t>(record.Closed()), "inbound rule", "inbound rules") + " closed";
  if (record.left > 0) text += ", " + std::to_string(record.left) + " left";
  return text;
}

Value LockdownToJson(const Lockdown& record) {
  List rules;
  for (const ClosedRule& r : record.rules) {
    Map m{{"id", r.ruleId}, {"port", r.port}, {"protocol", r.protocol},
          {"cidr", r.sourceCidrIp}, {"token", r.token}};
    if (r.done) m["done"] = true;
    if (r.openToken) m["openToken"] = *r.openToken;
    rules.push_back(std::move(m));
  }
  Map out{{"rules", std::move(rules)}};
  // Fields left at their defaults are not written; LockdownFromJson reads a missing field back as
  // its default.
  if (record.left != 0) out["left"] = record.left;
  if (record.complete) out["complete"] = true;
  if (record.opening) out["opening"] = true;
  if (record.owed) out["owed"] = *record.owed;
  return out;
}

Result<Lockdown> LockdownFromJson(const Value& value) {
  const Map* m = value.As<Map>();
  if (m == nullptr) return Error("the lockdown is not an object");
  Lockdown record;
  for (const auto& [key, v] : *m) {
    if (key == "rules") {
      const List* list = v.As<List>();
      if (list == nullptr) return Error("the lockdown's \"rules\" is not a list");
      for (const Value& each : *list) {
        Result<ClosedRule> r = closedRuleFromJson(each);
        if (!r.ok()) return r.error();
        record.rules.push_back(std::move(*r));
      }
    } else if (key == "left") {
      std::optional<int64_t> n = WholeNumber(v);
      // A negative or non-whole "left" rejects the record, as does any key not handled here.
      if (!n || *n < 0) return Error("the lockdown's \"left\" is not a count");
      record.left = *n;
    } else if (key == "complete" || key == "opening") {
      const bool* b = v.As<bool>();
      if (b == nullptr) return Error("the lockdown's \"" + key + "\" is not a boolean");
      (key == "complete" ? record.complete : record.opening) = *b;
    } else if (key == "owed") {
      const std::string* text = v.As<std::string>();
      if (text == nullptr) return Error("the lockdown's \"owed\" is not a text");
      record.owed = *text;
    } else {
      return Error("the lockdown has an unknown key \"" + key + "\"");
    }
  }
  return record;
}

}  // namespace tg::fleet
