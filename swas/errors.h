// The service's error codes this tool tells apart, named once, so a code is never spelled
// twice and a search for it finds every place that acts on it.
//
//   if (CodeOf(error) == kIncorrectInstanceStatus) ...
#pragma once

#include <string>

#include "common/result.h"

namespace tg::swas {

// Every code of a refusal for the caller's rate starts with it ("Throttling.User", ...).
inline constexpr char kThrottlingPrefix[] = "Throttling";
// A stop or start of a batch holding an instance already in (or on its way to) that state.
inline constexpr char kIncorrectInstanceStatus[] = "IncorrectInstanceStatus";
inline constexpr char kInstanceNotFound[] = "InvalidInstanceId.NotFound";
inline constexpr char kSecurityTokenExpired[] = "InvalidSecurityToken.Expired";
// A firewall rule closed or opened already, and one that is gone.
inline constexpr char kIncorrectFirewallRuleStatus[] = "IncorrectFirewallRuleStatus";
inline constexpr char kFirewallRuleNotFound[] = "InvalidFirewallRuleId.NotFound";

// The service's code of an error answer; empty for a failure that is no answer at all.
std::string CodeOf(const Error& error);

// A refusal for the caller's rate.
bool IsThrottling(const Error& error);

}  // namespace tg::swas
