// --test-notify: one "test" notice through every notice channel a configuration file sets
// up, so its owner sees a signed robot, a keyword filter or a notify command work (or why
// not) before the day a real notice depends on it.
//
//   int status = TestNotify(file, fleetEnv);   // prints "webhook https://host/...: delivered"
#pragma once

#include "config/config.h"
#include "fleet/run_env.h"

namespace tg::cmd {

// Prints one line per channel on env.out, "NAME: delivered" or "NAME: failed: WHY".
// Returns 0 when every channel delivered, 2 when any failed or none is set up.
int TestNotify(const config::File& file, fleet::Env& env);

}  // namespace tg::cmd
