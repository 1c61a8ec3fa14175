// One region's part of a fleet run, in two halves around the state file's write-ahead save:
// CheckRegion lists or recalls the region's instances, confirms earlier stops, reads their
// packages a hundred at a time and decides each; CarryOut then makes the stops and starts it
// decided, in batches of up to a hundred, each batch with its own token. Regions run side by
// side; each keeps to its own RegionWork, which the run merges afterwards.
//
//   RegionWork work{.name = "cn-hongkong", .all = &region};
//   CheckRegion(work, context);   // results, events, intents, state
//   ... tokens assigned and saved ...
//   CarryOut(work, context);
#pragma once

#include <string>

#include "fleet/region_work.h"

namespace tg::fleet {

void CheckRegion(RegionWork& work, const RegionContext& context);
void CarryOut(RegionWork& work, const RegionContext& context);

// "tg-" and 32 hex digits: a batch's ClientToken, well within the service's 64 characters.
std::string NewBatchToken();

}  // namespace tg::fleet
