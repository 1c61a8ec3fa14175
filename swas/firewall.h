// An instance's firewall as the service describes it: an allow-list of inbound rules, each
// enabled or disabled on its own. The three calls' parameters are built here and their
// answers read here; the caller makes the calls (through its call budget).
//
//   Result<std::vector<FirewallRule>> rules = ListFirewallRules("i-1", "cn-hongkong", call);
//   call(kDisableFirewallRule, RuleParams("i-1", "cn-hongkong", rule.ruleId, token));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"

namespace tg::swas {

inline constexpr char kListFirewallRules[] = "ListFirewallRules";
inline constexpr char kDisableFirewallRule[] = "DisableFirewallRule";
inline constexpr char kEnableFirewallRule[] = "EnableFirewallRule";

// A rule's page size, and the pages one listing may take: a firewall holds far fewer rules,
// and a service that answers full pages for ever must not hold the run.
inline constexpr int64_t kRulePageSize = 100;
inline constexpr int64_t kMaxRulePages = 10;

enum class RuleStatus {
  Other,  // a status this tool does not know: the rule is neither closed nor opened
  Enabled,
  Disabled,
};

// The service's name of the status; "" for Other.
std::string_view RuleStatusName(RuleStatus status);

struct FirewallRule {
  std::string ruleId;
  std::string port;  // "22", or a range "8000/9000"
  std::string protocol;
  std::string sourceCidrIp;
  std::string remark;
  RuleStatus status = RuleStatus::Other;
  std::string statusText;  // as the service sent it, for a status of Other
};

// The ports a rule's Port opens, first and last; nothing when it is not a port or a range
// of ports ("22", "80/80", "1/65535").
std::optional<std::pair<int, int>> PortRange(std::string_view port);

// One page of ListFirewallRules (PageNumber from 1).
Map ListParams(const std::string& instance, const std::string& region, int64_t page);

// DisableFirewallRule and EnableFirewallRule: one rule a call; the token makes a repeated
// call the same one.
Map RuleParams(const std::string& instance, const std::string& region,
               const std::string& ruleId, const std::string& clientToken);

struct RulePage {
  std::vector<FirewallRule> rules;
  std::optional<int64_t> totalCount;
};

// One answer's rules. A rule without a RuleId text, or without its status, is a malformed
// answer: a lockdown never acts on a listing it read only in part.
Result<RulePage> ReadRulePage(const Map& body);

// Calls one action with its parameters; the answer's body.
using RuleCall = std::function<Result<Map>(const char* action, Map parameters)>;

// Every rule of the instance, in the service's order, each once: pages until a short one.
// TotalCount is only a hint, as for the instance listing.
Result<std::vector<FirewallRule>> ListFirewallRules(const std::string& instance,
                                                    const std::string& region,
                                                    const RuleCall& call);

}  // namespace tg::swas
