/*
 * Turns one instance's reading and stored state into a Plan, calling and changing nothing.
 * decideRules resolves the threshold and warn level, then takes one of two paths. Below the
 * threshold, stepBelow picks the step for the guard's action. Above it, decideRules handles
 * renewal after a stop, opening a lockdown and the once-per-package warning. Decide then moves a
 * stop, start, halt or lockdown into heldBack while the instance is snoozed, and ApplyEstimate may
 * later turn a plan that would not act into a halt.
 */
#include "fleet/decide.h"

#include "fleet/snooze.h"

namespace tg::fleet {
namespace {

// Nothing when the amount is a percentage and the package has no usable total.
Result<int64_t> resolve(const char* key, const config::Amount& amount,
                        const swas::Reading& reading) {
  // A byte amount is used as it stands, with or without a package total; only a percentage reads
  // the total.
  if (amount.unit != config::Amount::Unit::Percent) return amount.bytes;
  if (!reading.total) {
    return Error(std::string(key) + " " + amount.text +
                 " needs \"TrafficPackageTotal\" as a whole number above 0");
  }
  // A total that is present but 0 or negative gets its own message, carrying the value, apart from
  // a missing one.
  if (*reading.total <= 0) {
    return Error("the package total is " + std::to_string(*reading.total) +
                 ": a percentage cannot be applied to it");
  }
  return amount.Resolve(*reading.total);
}

// Picks the step once the reading counts as below, and writes note only in the Notify case. A Stop
// becomes KeepStopped on an instance already stopped, so no second stop is sent.
Step stepBelow(const config::Guard& guard, const swas::Reading& reading,
               const InstanceState& state, std::string& note) {
  switch (guard.action) {
    case config::Action::Halt:
      return Step::Halt;
    case config::Action::Stop:
      return state.stopped ? Step::KeepStopped : Step::Stop;
    case config::Action::Lockdown:
      // The lockdown gives way to a stop or a halt once the remainder falls to then_at.
      if (guard.then && guard.thenAt) {
        // A then_at that cannot be resolved leaves the lockdown in place instead of failing the
        // plan. With then_at at 1 GiB and 800 MiB left, a then of halt gives Halt, and any other
        // then gives Stop or KeepStopped.
        Result<int64_t> at = resolve("then_at", *guard.thenAt, reading);
        if (at.ok() && reading.remaining <= *at) {
          if (*guard.then == config::Action::Halt) return Step::Halt;
          return state.stopped ? Step::KeepStopped : Step::Stop;
        }
      }
      return Step::Lockdown;
    case config::Action::Notify:
      // state.told holds the package already notified about, so a second reading of the same
      // package yields Nothing with a note, while a new package is notified again.
      if (state.told == reading.package) {
        note = "told earlier";
        return Step::Nothing;
      }
      return Step::Notify;
  }
  return Step::Nothing;
}

// Within lead_time of the threshold by the forecast.
bool soon(const config::Guard& guard, const std::optional<Forecast>& forecast) {
  return guard.leadTime && forecast && forecast->toThreshold &&
         *forecast->toThreshold <= guard.leadTime->count();
}

Result<Plan> decideRules(const config::Guard& guard, const swas::Reading& reading,
                         const InstanceState& state) {
  Plan plan;
  Result<int64_t> threshold = resolve("threshold", guard.threshold, reading);
  if (!threshold.ok()) return threshold.error();
  plan.threshold = *threshold;
  if (guard.warnAt) {
    Result<int64_t> level = resolve("warn_at", *guard.warnAt, reading);
    if (!level.ok()) return level.error();
    plan.warnLevel = *level;
  }
  // Threshold and warnLevel are already set, so a plan returned here still shows them, while step
  // stays Nothing and below stays false.
  if (reading.remaining == 0 && !reading.exhausted) {
    plan.note = reading.noPackage ? "no traffic package: never acted on" : "0 left is never acted on";
    return plan;
  }
  plan.forecast = ForecastOf(state.history, reading.remaining, plan.threshold);
  // Stopped early, it stays stopped until the package renews, however the rate falls since.
  const bool heldEarly = state.stopToken && state.earlyStopLeft && reading.remaining <= *state.earlyStopLeft;
  // heldEarly needs a stop token, a recorded earlyStopLeft and a remainder still at or below it,
  // so only a renewal that lifts the remainder ends it. Example: with a 10 GiB threshold, 12 GiB
  // left, and a 3 min forecast under a 5 min lead_time, the plan is below and early.
  if (reading.remaining <= plan.threshold || soon(guard, plan.forecast) || heldEarly) {
    plan.below = true;
    plan.early = reading.remaining > plan.threshold;
    plan.step = stepBelow(guard, reading, state, plan.note);
    // A note from stepBelow, such as "told earlier", wins over the forecast note.
    if (plan.early && plan.note.empty()) {
      plan.note = soon(guard, plan.forecast) ? ForecastNote(*plan.forecast)
                                             : "stopped early on its forecast, until the package renews";
    }
    return plan;
  }
  plan.open = state.lockdown && (!state.lockdown->rules.empty() || !state.lockdown->opening);
  // Above the threshold, a stop token means the package renewed after a stop. The step is Start
  // when the instance is still stopped and start_when_renewed is on; otherwise it is Forget, with
  // a note when the instance stays stopped.
  if (state.stopToken) {
    if (state.stopped && guard.startWhenRenewed) {
      plan.step = Step::Start;
    } else {
      plan.step = Step::Forget;
      if (state.stopped) plan.note = "renewed; left stopped, start_when_renewed is off";
    }
  }
  // state.warned holds the package already warned about; "warned earlier" never replaces a renewal
  // note set above.
  if (plan.warnLevel && reading.remaining <= *plan.warnLevel) {
    if (state.warned == reading.package) {
      if (plan.note.empty()) plan.note = "warned earlier";
    } else {
      plan.warn = true;
    }
  }
  return plan;
}

}  // namespace

std::optional<Plan> PlanAtLastReading(const config::Guard& guard, const InstanceState& state) {
  if (state.readAt == 0 || !state.lastRemaining) return std::nullopt;
  const swas::Reading last{.remaining = *state.lastRemaining, .total = state.lastTotal,
                           .package = state.history.package};
  Result<Plan> plan = Decide(guard, last, state);
  return plan.ok() ? std::optional<Plan>(*plan) : std::nullopt;
}

std::optional<int64_t> ThresholdFor(const config::Guard& guard, std::optional<int64_t> total) {
  Result<int64_t> threshold = resolve("threshold", guard.threshold, swas::Reading{.total = total});
  return threshold.ok() ? std::optional<int64_t>(*threshold) : std::nullopt;
}

bool ThresholdAtTotal(const Plan& plan, const swas::Reading& reading) {
  // Needs a positive total: a 100 GiB threshold on a 100 GiB package is true, and so is a 150 GiB
  // one.
  return reading.total && *reading.total > 0 && plan.threshold >= *reading.total;
}

Result<Plan> Decide(const config::Guard& guard, const swas::Reading& reading,
                    const InstanceState& state) {
  Result<Plan> plan = decideRules(guard, reading, state);
  if (!plan.ok() || !Snoozed(state)) return plan;
  if (plan->step == Step::Stop || plan->step == Step::Start || plan->step == Step::Halt ||
      plan->step == Step::Lockdown) {
    plan->heldBack = plan->step;
    plan->step = Step::Nothing;
  }
  return plan;
}

void ApplyEstimate(Plan& plan, const swas::Reading& reading, const Estimate& estimate,
                   int64_t haltTakes, const InstanceState& state) {
  plan.estimate = estimate;
  if (reading.remaining == 0 && !reading.exhausted) return;
  // Only a plan that would not act otherwise is changed; one already below, or with a step held
  // back, keeps its own reason and note.
  if (plan.below || plan.heldBack || !Reaches(estimate, plan.threshold, haltTakes)) return;
  plan.below = true;
  plan.early = true;
  plan.onEstimate = true;
  plan.note = EstimateNote(estimate);
  if (Snoozed(state)) {
    plan.heldBack = Step::Halt;
  } else {
    plan.step = Step::Halt;
  }
}

}  // namespace tg::fleet
