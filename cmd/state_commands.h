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

}  // namespace tg::cmd
