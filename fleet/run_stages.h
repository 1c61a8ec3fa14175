// The stages of a fleet run that fleet.cpp drives, and what they share: handing the state
// out to the regions and merging it back, checking and acting region by region, and the
// run's notices. Only fleet/*.cpp include it.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log_line.h"
#include "config/config.h"
#include "fleet/region_work.h"
#include "fleet/report.h"
#include "fleet/run_env.h"
#include "fleet/state.h"

namespace tg::fleet::internal {

// The run's shared pieces, so each stage below takes one argument for them.
struct FleetRun {
  const config::File& file;
  const Options& options;
  Env& env;
  std::string directory;
  std::time_t now = 0;
  RunResult result;
  std::vector<PendingEvent> events;
  std::optional<Event> halt;

  void log(Priority priority, const std::string& message) const {
    WriteWhole(env.err, LogLine(env.journal, priority, env.now ? env.now() : std::time(nullptr), message));
  }
};

// One work list per region and account: its [[region]] table, if any, and its listed instances.
std::vector<RegionWork> PlanRegions(const config::File& file);

// Each region takes its own entries of the state, so regions never share one.
void HandOut(State& state, std::vector<RegionWork>& works);

// The region's oldest reading: of every instance it knows, one never read counting as
// read at 0. At the quota's limit each run then reads where the last readings are oldest,
// so every region comes round within a few runs, however the runs before were cut short.
int64_t OldestReading(const RegionWork& w);

// The order regions are read in: oldest reading first, so at the quota's limit every region
// comes round within a few runs.
void Schedule(std::vector<RegionWork>& works);

// A region's entries as the state keeps them: without the borrowed ones it did not check.
std::map<std::string, InstanceState> OwnEntries(const RegionWork& w);

// Lists, reads, decides and (with `acts`) makes each batch's stops and starts, saving their
// tokens ahead; see run_regions.cpp.
void CheckAndAct(std::vector<RegionWork>& works, const std::vector<RegionContext>& contexts,
                 LoadedState& loaded, FleetRun& run, bool acts);

// The regions' results, rows, notices and entries back into the run and its state.
void Merge(std::vector<RegionWork>& works, State& state, FleetRun& run);

// Notices owed by earlier runs, for instances this run did not decide.
void QueueOwed(const State& state, FleetRun& run);

// One message per channel for the whole run, then the state, which remembers what did not
// arrive. Without `save`, nothing is written (another run holds the state).
void NotifyAndSave(LoadedState& loaded, FleetRun& run, bool save = true);

}  // namespace tg::fleet::internal
