/*
 * Builds the parameters of the firewall-rule calls and reads their answers into FirewallRule
 * values, checking every field. ListFirewallRules drives the paging: it asks for page after page
 * through the caller's RuleCall and reads each answer with ReadRulePage, which reads every entry
 * with readRule. It drops rule ids it has already seen. A malformed rule or a failed page fails
 * the whole listing, so a caller never holds part of a firewall. PortRange and RuleStatusName
 * serve code that later reads the rules.
 */
#include "swas/firewall.h"

#include <charconv>
#include <set>

#include "common/enum_name.h"
#include "swas/api.h"

namespace tg::swas {
namespace {

constexpr char kRulesKey[] = "FirewallRules";
constexpr char kStatusKey[] = "Status";

// from_chars alone would take "22a" as 22, so ptr != end refuses trailing text. The range check
// refuses "0", "-1" and "70000"; "8000" gives 8000.
std::optional<int> portNumber(std::string_view text) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 1 || n > 65535) return std::nullopt;
  return n;
}

// A field the rule may leave out; text when present.
Result<std::string> optionalText(const Map& rule, const char* key) {
  auto it = rule.find(key);
  // A missing key and an absent value both give empty text, so a rule without a Remark or Port
  // still reads.
  if (it == rule.end() || it->second.IsAbsent()) return std::string();
  if (const std::string* s = it->second.As<std::string>()) return *s;
  // The service writes ports as text; a number is the same port.
  if (std::optional<int64_t> n = WholeNumber(it->second)) return std::to_string(*n);
  // Any other shape fails this rule, and ReadRulePage then fails the whole page.
  return Error(std::string("ListFirewallRules: a rule's \"") + key + "\" is not a text");
}

// Turns one list entry into a FirewallRule; the first missing or ill-shaped field comes back as
// the error, which names the rule's id once the id is known.
Result<FirewallRule> readRule(const Value& entry) {
  const Map* m = entry.As<Map>();
  if (m == nullptr) return Error("ListFirewallRules: a rule is not an object");
  FirewallRule rule;
  auto id = m->find("RuleId");
  const std::string* idText = id == m->end() ? nullptr : id->second.As<std::string>();
  if (idText == nullptr || idText->empty()) {
    return Error("ListFirewallRules: a rule without a \"RuleId\" text");
  }
  // Ids and ports reach notices and log lines: one line each, whatever the answer holds.
  rule.ruleId = OneLineId(*idText);
  // Each optional text field is read by its key and written into its member through a pointer; one
  // ill-shaped field ends the rule.
  for (auto [key, field] : {std::pair{"Port", &rule.port}, std::pair{"Protocol", &rule.protocol},
                            std::pair{"SourceCidrIp", &rule.sourceCidrIp},
                            std::pair{"Remark", &rule.remark}}) {
    Result<std::string> text = optionalText(*m, key);
    if (!text.ok()) return text.error();
    *field = OneLineId(*text);
  }
  auto status = m->find(kStatusKey);
  const std::string* statusText = status == m->end() ? nullptr : status->second.As<std::string>();
  if (statusText == nullptr) {
    return Error("ListFirewallRules: rule " + rule.ruleId + " has no \"" + kStatusKey + "\" text");
  }
  // statusText keeps the service's own spelling so that a status of Other can still be shown; a
  // name EnumNamed does not match becomes Other rather than an error.
  rule.statusText = *statusText;
  rule.status = EnumNamed<RuleStatus, RuleStatus::Disabled>(RuleStatusName, *statusText)
                    .value_or(RuleStatus::Other);
  return rule;
}

}  // namespace

std::string_view RuleStatusName(RuleStatus status) {
  switch (status) {
    case RuleStatus::Other: return "";
    case RuleStatus::Enabled: return "Enabled";
    case RuleStatus::Disabled: return "Disabled";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "";
}

// Without a slash, substr(0, npos) is the whole text and last repeats first: "22" gives (22, 22).
// With a slash, both sides must be ports with first <= last: "8000/9000" gives (8000, 9000), while
// "9000/8000", "80/" and "80/90/100" give nothing.
std::optional<std::pair<int, int>> PortRange(std::string_view port) {
  const size_t slash = port.find('/');
  std::optional<int> first = portNumber(port.substr(0, slash));
  std::optional<int> last = slash == std::string_view::npos ? first : portNumber(port.substr(slash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return std::pair(*first, *last);
}

// Page size and page number go as decimal text, like the other parameters.
Map ListParams(const std::string& instance, const std::string& region, int64_t page) {
  return Map{{"InstanceId", instance},
             {"RegionId", region},
             {"PageSize", std::to_string(kRulePageSize)},
             {"PageNumber", std::to_string(page)}};
}

Map RuleParams(const std::string& instance, const std::string& region,
               const std::string& ruleId, const std::string& clientToken) {
  return Map{{"InstanceId", instance},
             {"RegionId", region},
             {"RuleId", ruleId},
             {"ClientToken", clientToken}};
}

// One bad rule fails the whole page; TotalCount is kept only when WholeNumber reads it, and
// otherwise stays unset.
Result<RulePage> ReadRulePage(const Map& body) {
  auto it = body.find(kRulesKey);
  const List* list = it == body.end() ? nullptr : it->second.As<List>();
  if (list == nullptr) return Error("ListFirewallRules: \"FirewallRules\" is missing or not a list");
  RulePage page;
  for (const Value& entry : *list) {
    Result<FirewallRule> rule = readRule(entry);
    if (!rule.ok()) return rule.error();
    page.rules.push_back(std::move(*rule));
  }
  if (auto count = body.find("TotalCount"); count != body.end()) {
    page.totalCount = WholeNumber(count->second);
  }
  return page;
}

// Rules are kept in first-seen order; seen holds every rule id so far, so a rule repeated across
// pages is kept once.
Result<std::vector<FirewallRule>> ListFirewallRules(const std::string& instance,
                                                    const std::string& region,
                                                    const RuleCall& call) {
  std::vector<FirewallRule> rules;
  std::set<std::string> seen;
  for (int64_t page = 1; page <= kMaxRulePages; ++page) {
    Result<Map> body = call(kListFirewallRules, ListParams(instance, region, page));
    if (!body.ok()) return body.error();
    Result<RulePage> read = ReadRulePage(*body);
    if (!read.ok()) return read.error();
    // added counts this page's new ids. A short page (say 37 rules) ends the listing, and so does
    // a full page of 100 where added stays 0.
    size_t added = 0;
    for (FirewallRule& rule : read->rules) {
      if (!seen.insert(rule.ruleId).second) continue;
      rules.push_back(std::move(rule));
      ++added;
    }
    // A full page with nothing new repeats, and more pages would only repeat too.
    if (read->rules.size() < static_cast<size_t>(kRulePageSize) || added == 0) return rules;
  }
  // Reached only when all kMaxRulePages pages came back full and each added something new: 10
  // pages of 100, so the message says more than 1000.
  return Error("ListFirewallRules: more than " + std::to_string(kMaxRulePages * kRulePageSize) +
               " rules; not one is changed on a listing read in part");
}

}  // namespace tg::swas
