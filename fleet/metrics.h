// The metrics file: what the state knows of each instance, the counters of what every run
// did and failed to do, and how the last run went, in Prometheus' text format for
// node-exporter's textfile collector. Rewritten whole after each run, atomically, so the
// collector never reads half of one.
//
//   CountResult(result, state.instances[key], state, now);   // each result, before saving
//   std::string text = MetricsText(ViewsOf(file, state, now), state, summary);
//   Status written = WriteMetricsFile(file.metricsFile, text);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "fleet/report.h"
#include "fleet/state.h"
#include "fleet/status.h"

namespace tg::fleet {

// Adds what the result did (warn, notify, stop, start, halt) or failed to do (read, stop,
// start) to the state's counters, and keeps an action as the entry's last one. Dry runs
// and deferrals count nothing.
void CountResult(const InstanceResult& result, InstanceState& entry, State& state, int64_t now);

struct RunSummary {
  bool success = false;
  double durationSeconds = 0;
  int64_t at = 0;  // when the run ended, epoch seconds
};

// Label values are escaped as the format asks (backslash, double quote, line feed). The
// instance's id is the label instance_id: "instance" is the scrape target's own label.
std::string MetricsText(const std::vector<InstanceView>& views, const State& state,
                        const RunSummary& run);

// Beside the file, then renamed over it; mode 644, since the collector runs as its own user.
Status WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace tg::fleet
