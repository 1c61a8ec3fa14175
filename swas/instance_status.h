// An instance's status as the service names it, read once where the answer is read, so the
// rest of the tool compares values rather than texts.
//
//   InstanceStatus s = StatusNamed(entry["Status"]);     // "Stopped" -> InstanceStatus::Stopped
//   if (IsDown(s)) ...
#pragma once

#include <string>
#include <string_view>

namespace tg::swas {

enum class InstanceStatus {
  Unknown,  // a status this tool does not know, or none
  Pending,
  Starting,
  Running,
  Stopping,
  Stopped,
  Resetting,
  Upgrading,
  Disabled,  // the last value: see StatusNamed
};

// The service's name of the status; "" for Unknown.
std::string_view StatusName(InstanceStatus status);

// Unknown for a name not in the table.
InstanceStatus StatusNamed(std::string_view name);

// Stopped, or on its way there: a stop needs no call.
inline bool IsDown(InstanceStatus s) { return s == InstanceStatus::Stopped || s == InstanceStatus::Stopping; }

// Running, or on its way there: a start needs no call.
inline bool IsUp(InstanceStatus s) { return s == InstanceStatus::Running || s == InstanceStatus::Starting; }

}  // namespace tg::swas
