/*
 * Tests the lockdown that closes a server's inbound firewall rules while its package is low and
 * opens them after the renewal. PlanClose picks enabled rules whose ports are not kept, within a
 * budget of calls. Each close is saved with its token before its call, so the next run either
 * finds the close made or repeats it with the same token. PlanOpen reopens only rules this tool
 * closed and nobody changed since. A firewall held in memory, which answers a repeated token only
 * once, drives a run killed at every step. The notice text, JSON checks and the instance's
 * ownership of the record follow.
 */
#include "fleet/lockdown.h"
#include "fleet/instance.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tg::fleet {
namespace {

using swas::FirewallRule;
using swas::RuleStatus;

// Builds an enabled TCP rule open to every source, where only the id, port and status vary.
FirewallRule rule(const std::string& id, const std::string& port, RuleStatus status = RuleStatus::Enabled) {
  return FirewallRule{.ruleId = id, .port = port, .protocol = "TCP", .sourceCidrIp = "0.0.0.0/0",
                      .status = status};
}

// Builds a saved close whose token is tg- plus the id. `done` means the close was seen to take,
// and `openToken` means an opening call was saved.
ClosedRule closed(const std::string& id, const std::string& port, bool done,
                  std::optional<std::string> openToken = std::nullopt) {
  return ClosedRule{.ruleId = id, .port = port, .protocol = "TCP", .sourceCidrIp = "0.0.0.0/0",
                    .token = "tg-" + id, .done = done, .openToken = std::move(openToken)};
}

TEST(KeepsPort, AKeptPortInsideARangeKeepsTheRange) {
  struct Row {
    const char* port;
    std::vector<int> keep;
    bool kept;
  } rows[] = {
      {"22", {22}, true},
      {"80", {22}, false},
      {"1/65535", {22}, true},  // closing it would close SSH too
      {"8000/9000", {22, 8080}, true},
      {"8000/9000", {22}, false},
      {"-1/-1", {22}, false},  // ICMP
      {"22", {}, false},
  };
  // A range a/b is kept when any kept port lies inside it, so 1/65535 stays for 22. -1/-1 holds no
  // port, and an empty keep list keeps nothing.
  for (const Row& row : rows) EXPECT_EQ(KeepsPort(rule("r", row.port), row.keep), row.kept) << row.port;
}

std::vector<std::string> ids(const std::vector<CloseStep>& steps) {
  std::vector<std::string> out;
  for (const CloseStep& s : steps) out.push_back(s.ruleId);
  return out;
}

TEST(PlanClose, ClosesEnabledRulesNotKeptInOrderWithinTheCalls) {
  const std::vector<FirewallRule> rules = {
      rule("ssh", "22"), rule("http", "80"), rule("https", "443"), rule("db", "3306", RuleStatus::Disabled),
      rule("odd", "53", RuleStatus::Other), rule("range", "8000/9000")};
  struct Row {
    const char* name;
    Lockdown record;
    int64_t calls;
    std::vector<std::string> close;
    int64_t left;
    std::vector<std::string> found;
  } rows[] = {
      {"a fresh lockdown", {}, 10, {"http", "https", "range"}, 0, {}},
      {"more rules than calls", {}, 1, {"http"}, 2, {}},
      {"no calls left at all", {}, 0, {}, 3, {}},
      // A killed run saved db's close; the listing shows it closed: the call took.
      {"a saved close found made", {.rules = {closed("db", "3306", false)}}, 10, {"http", "https", "range"}, 0, {"db"}},
  };
  // Only http, https and range are closed, in listing order: ssh is kept, db is already disabled,
  // and odd is in an unknown status. `left` counts the rules past the call budget. A saved close
  // that the listing shows disabled is found at no cost in calls.
  for (const Row& row : rows) {
    ClosePlan plan = PlanClose(rules, {22}, row.record, row.calls);
    EXPECT_EQ(ids(plan.close), row.close) << row.name;
    EXPECT_EQ(plan.left, row.left) << row.name;
    EXPECT_EQ(plan.found, row.found) << row.name;
  }

  // The token of a close that may have been made is used again; a rule a person opened
  // again after our close gets a call of its own.
  Lockdown record{.rules = {closed("http", "80", false), closed("https", "443", true)}};
  // http's saved close is not done, so its token is reused. https was done but shows enabled
  // again, so it gets a fresh call with no token.
  ClosePlan again = PlanClose(rules, {22}, record, 10);
  ASSERT_EQ(ids(again.close), (std::vector<std::string>{"http", "https", "range"}));
  EXPECT_EQ(again.close[0].token, "tg-http");
  EXPECT_FALSE(again.close[1].token);
  EXPECT_FALSE(again.close[2].token);
}

TEST(SaveClosing, SavesTheRuleAsItIsAndReplacesAnEarlierEntry) {
  Lockdown record;
  SaveClosing(record, rule("http", "80"), "tg-1");
  SaveClosing(record, rule("https", "443"), "tg-2");
  MarkClosed(record, "http");
  // Saving http again replaces its entry in place with the new token, undone. The count of done
  // entries falls from 1 to 0, and the list stays at two.
  EXPECT_EQ(record.Closed(), 1);
  SaveClosing(record, rule("http", "80"), "tg-3");
  ASSERT_EQ(record.rules.size(), 2u);
  EXPECT_EQ(record.rules[0].token, "tg-3");
  EXPECT_FALSE(record.rules[0].done);
  EXPECT_EQ(record.Closed(), 0);
}

TEST(PlanOpen, OpensExactlyWhatItClosedAndNoPersonTouched) {
  FirewallRule changed = rule("moved", "8080", RuleStatus::Disabled);
  changed.port = "8081";
  const std::vector<FirewallRule> rules = {
      rule("http", "80", RuleStatus::Disabled),  rule("byhand", "81", RuleStatus::Enabled),
      changed,                                   rule("never", "82", RuleStatus::Enabled),
      rule("killed", "83", RuleStatus::Disabled), rule("opened", "84", RuleStatus::Enabled),
      rule("reopen", "85", RuleStatus::Disabled), rule("odd", "86", RuleStatus::Other)};
  const Lockdown record{.rules = {
                            closed("http", "80", true),
                            closed("gone", "443", true),
                            closed("byhand", "81", true),
                            closed("moved", "8080", true),
                            closed("never", "82", false),       // saved; the call never made
                            closed("killed", "83", false),      // saved; made by a run that died
                            closed("opened", "84", true, "o1"),  // opened by a run that died
                            closed("reopen", "85", true, "o2"),  // its open not yet made
                            closed("vanished", "87", false),    // saved, then deleted
                            closed("odd", "86", true),
                        }};
  // A done rule still disabled is opened (http), and so is an undone one found disabled, whose
  // call took (killed). A saved open token is reused (reopen, o2). A done rule missing from the
  // listing is Deleted, one enabled with no open token is OpenedByHand, one on another port is
  // Changed, and one in status Other is StatusUnknown. never, opened and vanished need no call and
  // are settled. Both lists keep record order.
  OpenPlan plan = PlanOpen(rules, record);
  ASSERT_EQ(plan.open.size(), 3u);
  EXPECT_EQ(plan.open[0].ruleId, "http");
  EXPECT_FALSE(plan.open[0].token);
  EXPECT_EQ(plan.open[1].ruleId, "killed");
  EXPECT_EQ(plan.open[2].ruleId, "reopen");
  EXPECT_EQ(plan.open[2].token, "o2");
  std::vector<std::pair<std::string, LeftAlone>> alone;
  for (const auto& [r, why] : plan.leftAlone) alone.emplace_back(r.ruleId, why);
  EXPECT_EQ(alone, (std::vector<std::pair<std::string, LeftAlone>>{{"gone", LeftAlone::Deleted},
                                                                   {"byhand", LeftAlone::OpenedByHand},
                                                                   {"moved", LeftAlone::Changed},
                                                                   {"odd", LeftAlone::StatusUnknown}}));
  EXPECT_EQ(plan.settled, (std::vector<std::string>{"never", "opened", "vanished"}));
  // Lists the ports of the rules given and one reason for each rule left alone.
  EXPECT_EQ(OpenNotice({closed("http", "80", true), closed("killed", "83", true)}, plan.leftAlone),
            "opened again 2 inbound rules (80, 83); left alone: rule gone (port 443), deleted; rule byhand "
            "(port 81), enabled by a person; rule moved (port 8080), changed by a person; rule odd (port 86), "
            "in a status this tool does not know");
}

// The service, as far as a lockdown sees it: rules by id, and the tokens it has answered.
struct FakeFirewall {
  // Keyed by id, so List returns the rules in id order.
  std::map<std::string, FirewallRule> rules;
  std::set<std::string> tokens;

  std::vector<FirewallRule> List() const {
    std::vector<FirewallRule> out;
    for (const auto& [id, r] : rules) out.push_back(r);
    return out;
  }
  // A token seen before leaves the rule as it is, as the service answers a retried call.
  void Set(const std::string& id, const std::string& token, RuleStatus to) {
    if (!tokens.insert(token).second) return;  // the same call again: its first answer
    rules[id].status = to;
  }
};

// A run killed at every point of a lockdown: the record as last saved survives, the calls
// made stay made. Another run below the threshold, then the renewal, must leave every rule
// as it was before the lockdown.
TEST(Lockdown, AKilledRunLeavesNoRuleClosedAfterRenewal) {
  FakeFirewall before;
  // The prefixes make id order the order a to d; a-ssh on 22 is the one kept.
  for (auto [id, port] : {std::pair{"a-ssh", "22"}, std::pair{"b-http", "80"}, std::pair{"c-https", "443"},
                          std::pair{"d-app", "8080"}}) {
    before.rules[id] = rule(id, port);
  }
  int tokens = 0;
  // value_or evaluates token() even when a saved token is reused, so numbers are skipped but never
  // repeated.
  auto token = [&tokens] { return "tg-" + std::to_string(++tokens); };
  // One run below the threshold; returns false where it is killed (after `killAt` steps).
  auto lockRun = [&](FakeFirewall& fw, Lockdown& saved, int killAt) {
    // Works on a copy and writes it to `saved` where a real run would save its state, so `saved`
    // holds exactly what a kill leaves.
    Lockdown record = saved;
    int step = 0;
    ClosePlan plan = PlanClose(fw.List(), {22}, record, 100);
    for (const std::string& id : plan.found) MarkClosed(record, id);
    saved = record;
    for (const CloseStep& s : plan.close) {
      // A kill at an even step leaves the close saved but not made; a kill at an odd step leaves
      // it made but not marked done.
      const std::string t = s.token.value_or(token());
      SaveClosing(record, fw.rules[s.ruleId], t);
      saved = record;
      if (step++ == killAt) return false;
      fw.Set(s.ruleId, t, RuleStatus::Disabled);
      if (step++ == killAt) return false;
      MarkClosed(record, s.ruleId);
      saved = record;
    }
    return true;
  };
  auto openRun = [&](FakeFirewall& fw, Lockdown& saved) {
    // Each open is saved with its token before its call and forgotten after it, and settled
    // entries are forgotten with no call, so the record ends empty.
    OpenPlan plan = PlanOpen(fw.List(), saved);
    EXPECT_TRUE(plan.leftAlone.empty());
    for (const OpenStep& s : plan.open) {
      const std::string t = s.token.value_or(token());
      SaveOpening(saved, s.ruleId, t);
      fw.Set(s.ruleId, t, RuleStatus::Enabled);
      Forget(saved, s.ruleId);
    }
    for (const std::string& id : plan.settled) Forget(saved, id);
  };
  // Three closes with two kill points each give steps 0 to 5. killAt = 0 stops before b-http's
  // call, so the next run repeats it with tg-1. killAt = 1 stops after it, so the next run finds
  // b-http disabled.
  for (int killAt = 0; killAt < 6; ++killAt) {
    FakeFirewall fw = before;
    Lockdown saved;
    EXPECT_FALSE(lockRun(fw, saved, killAt)) << killAt;
    // The run that is never killed must finish from whatever was saved.
    EXPECT_TRUE(lockRun(fw, saved, -1)) << killAt;
    for (const auto& [id, r] : fw.rules) {
      EXPECT_EQ(r.status, id == "a-ssh" ? RuleStatus::Enabled : RuleStatus::Disabled) << killAt << " " << id;
    }
    EXPECT_EQ(saved.Closed(), 3) << killAt;
    openRun(fw, saved);
    for (const auto& [id, r] : fw.rules) EXPECT_EQ(r.status, RuleStatus::Enabled) << killAt << " " << id;
    EXPECT_TRUE(saved.rules.empty()) << killAt;
  }
}

TEST(CloseNotice, SaysWhatIsLeftAndThatThePackageCanStillRunOut) {
  const std::vector<ClosedRule> two = {closed("http", "80", true), closed("app", "8000/9000", true)};
  EXPECT_EQ(CloseNotice(two, 2, 0, {22}, ""),
            "locked down: closed 2 inbound rules (80, 8000/9000); kept 22 open. Traffic this server starts "
            "itself goes on: the package can still run out");
  // Three in all against one shown adds "3 in all", and 4 remaining adds the rules left. The stop
  // text replaces the ending that says the package can still run out.
  EXPECT_EQ(CloseNotice({closed("http", "80", true)}, 3, 4, {22, 3306}, "at 2 GiB left it is stopped"),
            "locked down: closed 1 inbound rule (80), 3 in all; kept 22, 3306 open; 4 rules left for the next "
            "run. Traffic this server starts itself goes on; at 2 GiB left it is stopped");
  EXPECT_EQ(CloseNotice({}, 0, 0, {}, ""),
            "locked down: closed 0 inbound rules; no port kept open. Traffic this server starts itself goes "
            "on: the package can still run out");
}

TEST(LockdownJson, RoundTripsAndRefusesWhatItCannotTrust) {
  const Lockdown record{.rules = {closed("http", "80", true), closed("https", "443", false, "o1")},
                        .left = 2, .complete = false, .opening = true, .owed = "opened again 1 inbound rule (80)"};
  Result<Lockdown> back = LockdownFromJson(LockdownToJson(record));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, record);

  struct Row {
    Value json;
    const char* error;
  } rows[] = {
      {List{}, "the lockdown is not an object"},
      {Map{{"rules", "r1"}}, "the lockdown's \"rules\" is not a list"},
      {Map{{"rules", List{Map{{"token", "t"}}}}}, "a closed rule has no \"id\""},
      {Map{{"rules", List{Map{{"id", "r1"}}}}}, "a closed rule has no \"token\""},
      {Map{{"rules", List{Map{{"id", "r1"}, {"token", "t"}, {"done", "yes"}}}}},
       "a closed rule's \"done\" is not a boolean"},
      {Map{{"rules", List{Map{{"id", "r1"}, {"token", "t"}, {"state", 1}}}}},
       "a closed rule has an unknown key \"state\""},
      {Map{{"left", -1}}, "the lockdown's \"left\" is not a count"},
      {Map{{"opening", 1}}, "the lockdown's \"opening\" is not a boolean"},
      {Map{{"closed", 1}}, "the lockdown has an unknown key \"closed\""},
  };
  // Each row breaks one rule: a wrong shape, a missing id or token, a non-boolean flag, a negative
  // count, or an unknown key in a rule or the record.
  for (const Row& row : rows) {
    Result<Lockdown> r = LockdownFromJson(row.json);
    ASSERT_FALSE(r.ok()) << row.error;
    EXPECT_EQ(r.error().Text(), row.error);
  }
}

}  // namespace
}  // namespace tg::fleet

namespace tg::fleet {
namespace {

// The record outlives its last rule until the notice of the opening is delivered, and a
// lockdown begun again after a renewal is told again.
TEST(LockdownOwner, TheRecordGoesOnlyOnceOpenedAndTold) {
  InstanceState s;
  // LockdownBegun is true only when it starts a new record.
  EXPECT_TRUE(LockdownBegun(s));
  EXPECT_FALSE(LockdownBegun(s));
  RuleClosing(s, rule("http", "80"), "tg-1");
  RuleClosed(s, "http");
  // Zero rules left marks the closing complete.
  RulesLeft(s, 0);
  EXPECT_TRUE(s.lockdown->complete);

  OpeningBegun(s);
  RuleOpening(s, "http", "tg-2");
  RuleDone(s, "http");
  LockdownNoticeDue(s, "opened again 1 inbound rule (80)");
  // The record stays while the opening notice is owed and after a failed delivery; a delivered
  // notice removes it.
  LockdownSettled(s);
  ASSERT_TRUE(s.lockdown);
  EXPECT_TRUE(Owed(s, Notice::Lockdown));
  NoticeDelivered(s, Notice::Lockdown, false);
  ASSERT_TRUE(s.lockdown);
  NoticeDelivered(s, Notice::Lockdown, true);
  EXPECT_FALSE(s.lockdown);

  EXPECT_TRUE(LockdownBegun(s));
  // Once opening has begun, being low again begins a new lockdown.
  OpeningBegun(s);
  EXPECT_TRUE(LockdownBegun(s)) << "low again after a renewal: a new lockdown";
}

}  // namespace
}  // namespace tg::fleet
