/*
 * Maps InstanceStatus values to the service's status names and back; StatusNamed searches the
 * names of every value up to Disabled, the last one.
 */
#include "swas/instance_status.h"

#include "common/enum_name.h"

namespace tg::swas {

std::string_view StatusName(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::Unknown: return "";
    case InstanceStatus::Pending: return "Pending";
    case InstanceStatus::Starting: return "Starting";
    case InstanceStatus::Running: return "Running";
    case InstanceStatus::Stopping: return "Stopping";
    case InstanceStatus::Stopped: return "Stopped";
    case InstanceStatus::Resetting: return "Resetting";
    case InstanceStatus::Upgrading: return "Upgrading";
    case InstanceStatus::Disabled: return "Disabled";
  }
  return "";
}

InstanceStatus StatusNamed(std::string_view name) {
  // Empty text is Unknown before any search, the same value to which StatusName gives the empty
  // name.
  if (name.empty()) return InstanceStatus::Unknown;
  return EnumNamed<InstanceStatus, InstanceStatus::Disabled>(StatusName, name).value_or(InstanceStatus::Unknown);
}

}  // namespace tg::swas
