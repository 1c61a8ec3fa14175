// The one decision: what the rules say for one instance's reading, for every form of the
// tool (the five-argument halt, a configuration file's halt, the fleet's stop, start and
// notices). Pure: nothing is called, sent or changed here.
//
//   Result<Plan> plan = Decide(entry.guard, reading, state);
//   if (plan.ok() && plan->step == Step::Halt) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/config.h"
#include "fleet/state.h"
#include "swas/usage.h"

namespace tg::fleet {

enum class Step {
  Nothing,
  Notify,       // the below-threshold notice, once per package
  Stop,
  KeepStopped,  // stopped by us earlier, and still at or below the threshold
  Start,        // renewed, and start_when_renewed is on
  Forget,       // renewed: the stop's token and marker are dropped
  Halt,
};

struct Plan {
  Step step = Step::Nothing;
  bool below = false;  // at or below the threshold, and not a 0 that means no package
  bool warn = false;   // the first reading at or below warn_at for this package
  int64_t threshold = 0;
  std::optional<int64_t> warnLevel;
  std::string note;  // why nothing happens, when that is worth saying
  std::optional<Step> heldBack;  // the stop, start or halt a snooze keeps from happening
};

// The instance is acted on when the remainder is at or below the threshold. A remainder of
// exactly 0 is acted on only when the reading was found exhausted (a used-up package, see
// swas::CheckContract); otherwise 0 is what the service reports where it has no package to
// measure, and is never acted on. A percentage needs the package total; without one nothing
// is decided. A snoozed instance (see fleet/snooze.h) is never stopped, started or halted.
Result<Plan> Decide(const config::Guard& guard, const swas::Reading& reading,
                    const InstanceState& state);

}  // namespace tg::fleet
