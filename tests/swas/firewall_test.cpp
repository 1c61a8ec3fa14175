/*
 * Checks how firewall rule listings are read. PortRange parses a port text; ReadRulePage turns one
 * answered page into rules or an error. ListFirewallRules asks for pages through a RuleCall until
 * a short page, a repeated page or the rule limit ends the listing. Pages are fake answers built
 * by page(), and each request's parameters are compared with ListParams.
 */
#include "swas/firewall.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tg::swas {
namespace {

// Parses a JSON object used as a service answer; a parse failure is reported together with the
// text.
Map json(const std::string& text) {
  Result<Value> v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v->As<Map>();
}

// A single port stands for the range from itself to itself. "a/b" needs both ends within 1 to
// 65535, with a not above b.
TEST(PortRange, ReadsOnePortOrARange) {
  struct Row {
    const char* port;
    std::optional<std::pair<int, int>> range;
  } rows[] = {
      {"22", std::pair(22, 22)},
      {"80/80", std::pair(80, 80)},
      {"8000/9000", std::pair(8000, 9000)},
      {"1/65535", std::pair(1, 65535)},
      // ICMP's "all", a reversed or open range, and what is no port at all.
      {"-1/-1", std::nullopt},
      {"9000/8000", std::nullopt},
      {"22/", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"22a", std::nullopt},
      {"", std::nullopt},
  };
  // An empty optional stands for a refused text, so those rows need no range.
  for (const Row& row : rows) EXPECT_EQ(PortRange(row.port), row.range) << row.port;
}

TEST(ReadRulePage, ReadsEachRuleOrRefusesTheAnswer) {
  // r2's Port arrives as a number and is kept as the text "443". r3's unknown status becomes Other
  // with its text kept, and its line break is written out as \x0d\x0a so the id stays on one line.
  Result<RulePage> page = ReadRulePage(json(
      R"({"TotalCount":3,"FirewallRules":[)"
      R"({"RuleId":"r1","Port":"22","Protocol":"TCP","SourceCidrIp":"0.0.0.0/0","Remark":"SSH","Status":"Enabled"},)"
      R"({"RuleId":"r2","Port":443,"Protocol":"TCP","Status":"Disabled"},)"
      R"({"RuleId":"r3\r\nforged","Port":"53","Protocol":"UDP","Status":"Pending"}]})"));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->rules.size(), 3u);
  EXPECT_EQ(page->totalCount, 3);
  const FirewallRule& ssh = page->rules[0];
  EXPECT_EQ(ssh.ruleId, "r1");
  EXPECT_EQ(ssh.port, "22");
  EXPECT_EQ(ssh.protocol, "TCP");
  EXPECT_EQ(ssh.sourceCidrIp, "0.0.0.0/0");
  EXPECT_EQ(ssh.remark, "SSH");
  EXPECT_EQ(ssh.status, RuleStatus::Enabled);
  EXPECT_EQ(page->rules[1].port, "443");
  EXPECT_EQ(page->rules[1].status, RuleStatus::Disabled);
  EXPECT_EQ(page->rules[2].status, RuleStatus::Other);
  EXPECT_EQ(page->rules[2].statusText, "Pending");
  EXPECT_EQ(page->rules[2].ruleId, "r3\\x0d\\x0aforged");

  // A missing or mistyped field fails the whole page, with an error that names the call.
  struct Row {
    const char* body;
    const char* error;
  } rows[] = {
      {R"({"TotalCount":0})", "ListFirewallRules: \"FirewallRules\" is missing or not a list"},
      {R"({"FirewallRules":[{"Port":"22","Status":"Enabled"}]})",
       "ListFirewallRules: a rule without a \"RuleId\" text"},
      {R"({"FirewallRules":[{"RuleId":"r1","Port":"22"}]})",
       "ListFirewallRules: rule r1 has no \"Status\" text"},
      {R"({"FirewallRules":[{"RuleId":"r1","Port":["22"],"Status":"Enabled"}]})",
       "ListFirewallRules: a rule's \"Port\" is not a text"},
      {R"({"FirewallRules":["r1"]})", "ListFirewallRules: a rule is not an object"},
  };
  for (const Row& row : rows) {
    Result<RulePage> bad = ReadRulePage(json(row.body));
    ASSERT_FALSE(bad.ok()) << row.body;
    EXPECT_EQ(bad.error().Text(), row.error);
  }
}

TEST(RuleParams, OneRuleWithItsToken) {
  EXPECT_EQ(RuleParams("i-1", "cn-hongkong", "r1", "tg-abc"),
            (Map{{"InstanceId", "i-1"}, {"RegionId", "cn-hongkong"}, {"RuleId", "r1"}, {"ClientToken", "tg-abc"}}));
}

// A page of n rules numbered from first.
Map page(int first, int n) {
  List rules;
  for (int i = first; i < first + n; ++i) {
    rules.push_back(Map{{"RuleId", "r" + std::to_string(i)}, {"Port", "80"}, {"Status", "Enabled"}});
  }
  return Map{{"FirewallRules", std::move(rules)}};
}

// A page holds at most 100 rules. A shorter page ends the listing; a full one asks for the next. A
// repeated page stops it after the second call with 100 rules. The tenth full page reaches 1000
// rules, and the listing then fails without an eleventh call, returning none.
TEST(ListFirewallRules, PagesUntilAShortOne) {
  struct Row {
    const char* name;
    std::vector<Map> pages;  // answered in turn
    size_t rules, calls;
    const char* error;
  } rows[] = {
      {"one short page", {page(0, 3)}, 3, 1, nullptr},
      {"a full page, then an empty one", {page(0, 100), page(0, 0)}, 100, 2, nullptr},
      {"a full page, then a short one", {page(0, 100), page(100, 5)}, 105, 2, nullptr},
      // A service that answers the same page again would never end.
      {"a page repeated", {page(0, 100), page(0, 100), page(0, 100)}, 100, 2, nullptr},
      {"more rules than a firewall holds",
       {page(0, 100), page(100, 100), page(200, 100), page(300, 100), page(400, 100), page(500, 100),
        page(600, 100), page(700, 100), page(800, 100), page(900, 100), page(1000, 1)},
       0, 10, "ListFirewallRules: more than 1000 rules; not one is changed on a listing read in part"},
  };
  for (const Row& row : rows) {
    std::vector<Map> sent;
    RuleCall call = [&](const char* action, Map parameters) -> Result<Map> {
      EXPECT_STREQ(action, kListFirewallRules);
      sent.push_back(parameters);
      // Answers the n-th call with the n-th page; at() throws if the listing asks for more pages
      // than the row holds.
      return row.pages.at(sent.size() - 1);
    };
    Result<std::vector<FirewallRule>> rules = ListFirewallRules("i-1", "cn-hongkong", call);
    EXPECT_EQ(sent.size(), row.calls) << row.name;
    if (row.error != nullptr) {
      ASSERT_FALSE(rules.ok()) << row.name;
      EXPECT_EQ(rules.error().Text(), row.error);
      continue;
    }
    ASSERT_TRUE(rules.ok()) << row.name << ": " << rules.error().Text();
    EXPECT_EQ(rules->size(), row.rules) << row.name;
    // Page numbers start at 1 and rise by one per call.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], ListParams("i-1", "cn-hongkong", int64_t(i) + 1));
  }
  EXPECT_EQ(ListParams("i-1", "cn-hongkong", 2),
            (Map{{"InstanceId", "i-1"}, {"RegionId", "cn-hongkong"}, {"PageSize", "100"}, {"PageNumber", "2"}}));

  // An error from the call comes back unchanged, and no page is read.
  RuleCall failing = [](const char*, Map) -> Result<Map> { return Error("Throttling.User: slow down"); };
  Result<std::vector<FirewallRule>> refused = ListFirewallRules("i-1", "cn-hongkong", failing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Throttling.User: slow down");
}

}  // namespace
}  // namespace tg::swas
