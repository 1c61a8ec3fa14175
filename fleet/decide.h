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
#include "fleet/estimate.h"
#include "fleet/forecast.h"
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
  Lockdown,  // close the inbound firewall rules but the kept ports (see lockdown.h)
};

struct Plan {
  Step step = Step::Nothing;
  bool below = false;  // at or below the threshold (or early), and not a 0 that means no package
  bool warn = false;   // the first reading at or below warn_at for this package
  int64_t threshold = 0;
  std::optional<int64_t> warnLevel;
  std::string note;  // why nothing happens, when that is worth saying
  std::optional<Step> heldBack;  // the stop, start, halt or lockdown a snooze keeps from happening
  // Above the threshold again with a lockdown on record: the rules it closed are opened. Not
  // held back by a snooze: it only undoes what the tool itself did.
  bool open = false;
  bool early = false;  // acted on for its forecast, above the threshold
  std::optional<Forecast> forecast;  // from the state's history, this reading included
  // This server's estimate, for the instance that halts it (see ApplyEstimate).
  std::optional<Estimate> estimate;
  bool onEstimate = false;  // acted on for the estimate, above the service's threshold
};

// The instance is acted on when the remainder is at or below the threshold. A remainder of
// exactly 0 is acted on only when the reading was found exhausted (a used-up package, see
// swas::CheckContract); otherwise 0 is what the service reports where it has no package to
// measure, and is never acted on. A percentage needs the package total; without one nothing
// is decided. A snoozed instance (see fleet/snooze.h) is never stopped, started or halted.
// The forecast comes from state.history, which holds this reading already (see
// RecordReading). With lead_time, an instance forecast to reach the threshold within
// lead_time is acted on as if it were there, and the note says so:
// "forecast: threshold in 4 min at 85 GiB/h".
Result<Plan> Decide(const config::Guard& guard, const swas::Reading& reading,
                    const InstanceState& state);

// The threshold and forecast as at the instance's last reading, for rows and views that show
// it without a new one (a deferred row, the status view); none when it was never read or
// nothing could be decided from it. Its times count from the reading: see Aged.
std::optional<Plan> PlanAtLastReading(const config::Guard& guard, const InstanceState& state);

// The threshold in bytes, as the decision resolves it for a package of this total; none
// when a percentage has no usable total.
std::optional<int64_t> ThresholdFor(const config::Guard& guard, std::optional<int64_t> total);

// Such a threshold acts on the first reading of every package: almost surely a typo.
inline constexpr char kThresholdAtTotal[] = "the threshold is at or above the package total";
bool ThresholdAtTotal(const Plan& plan, const swas::Reading& reading);

// For the instance that halts this server, after Decide: a plan that would not act halts once
// the estimate reaches the threshold, counting what the current rate sends while the halt
// takes haltTakes seconds; its note is the estimate's ("estimate 819 MiB left: the service
// said ..."). A snooze holds it back as it holds any halt. A remainder of 0 that is no
// package, and a plan that acts already, are left as they are.
void ApplyEstimate(Plan& plan, const swas::Reading& reading, const Estimate& estimate,
                   int64_t haltTakes, const InstanceState& state);

}  // namespace tg::fleet
