// The commands that work on the state file alone, without a call: --snooze and --unsnooze
// change it under the run's lock; --status shows it.
//
//   if (options.mode == Options::Mode::Status) return RunStateCommand(options, env);
#pragma once

#include "cmd/guard.h"
#include "cmd/options.h"
#include "fleet/state.h"

namespace tg::cmd {

// Exit status 0 when done, 2 when the file, the state or the command line would not do.
int RunStateCommand(const Options& options, Env& env);

// A configuration file's one halt instance: its state entry with the snooze brought up to
// date for this reading. A snooze until renewal that learns its package now is saved (not
// in a dry run, nor while a run holds the lock: then the next run learns it again).
fleet::InstanceState HaltInstanceState(const std::string& region, const std::string& id,
                                       const std::string& package, bool dryRun, Env& env);

}  // namespace tg::cmd
