// What the state file knows of each guarded instance, without a call: the last reading,
// the rate and forecast from the readings kept, and what the tool did and when. The status
// view shows it to people and programs; the metrics file gives it to Prometheus.
//
//   std::vector<InstanceView> views = ViewsOf(file, state, now);
//   out << StatusTable(views, now);            // or StatusJson(views, now, inProgress)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fleet/forecast.h"
#include "fleet/report.h"
#include "fleet/state.h"

namespace tg::fleet {

struct InstanceView {
  std::string region, id;
  InstanceState state;  // empty for an instance never read nor acted on
  std::optional<int64_t> threshold;  // bytes, where the last reading lets it be resolved
  // From the last reading; the seconds in it are counted from now, not from the reading.
  std::optional<Forecast> forecast;
  // For the instance that halts this server: its last reading less what the counter kept in
  // the state saw sent since, with the lag the last run worked out. The counter may be newer
  // than that run, when a watch keeps it.
  std::optional<EstimateShown> estimate;
  bool Read() const { return state.readAt > 0 && state.lastRemaining.has_value(); }
};

// Every instance the configuration guards as far as the state knows (see KnownInstances),
// each with its entry; snoozes whose time has passed are shown as ended.
std::vector<InstanceView> ViewsOf(const config::File& file, const State& state, int64_t now);

// Regions with instances = "all" that no run has listed yet: their instances are unknown.
std::vector<std::string> UnlistedRegions(const config::File& file, const State& state);

// What the tool did and when, and what it is waiting for: "stopped 2026-12-14 10:00 UTC,
// pending confirmation; snoozed until the package renews"; "never read"; "-" for nothing.
std::string ActivityText(const InstanceView& view);

// INSTANCE REGION LEFT TOTAL LEFT% RATE THRESHOLD EMPTY READ ACTIVITY, one row per instance,
// then a line for this server's estimate when there is one: "i-1 cn-hongkong: estimate 0.8 GiB
// left: the service said 9 GiB at 10:05, this server has sent 8.2 GiB since; counter read
// 2 min ago; lag 40 min, learned 5 min ago".
std::string StatusTable(const std::vector<InstanceView>& views, int64_t now);

// {"schema":1,"now":..,"runInProgress":..,"instances":[...],"unlistedRegions":[...]};
// amounts in bytes, times in epoch seconds, durations in seconds; see the README.
std::string StatusJson(const std::vector<InstanceView>& views, int64_t now, bool runInProgress,
                       const std::vector<std::string>& unlisted = {});

}  // namespace tg::fleet
