// One region's part of a fleet run: its instances listed or discovered, their packages read a
// hundred at a time, each decided, and the decision carried out. Regions run side by side;
// each keeps to its own RegionWork, which the run merges afterwards.
//
//   RegionWork work{.name = "cn-hongkong", .all = &region};
//   CheckRegion(work, file, options, env);   // fills work.results, .events, .state
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fleet/fleet.h"
#include "fleet/notify.h"
#include "fleet/report.h"
#include "fleet/state.h"

namespace tg::fleet {

struct PendingEvent {
  Event event;
  std::string key;  // state entry whose marker stands or falls with the delivery
};

struct RegionWork {
  std::string name;
  const config::RegionEntry* all = nullptr;
  std::vector<const config::InstanceEntry*> listed;

  std::map<std::string, InstanceState> state;  // this region's entries, in and out
  std::vector<InstanceResult> results;
  std::vector<PendingEvent> events;
  std::optional<std::string> failure;
  std::optional<Event> halt;
};

void CheckRegion(RegionWork& work, const config::File& file, const Options& options, Env& env);

}  // namespace tg::fleet
