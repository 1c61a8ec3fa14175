// The fleet guard: checks every configured instance, in every region, in one run; stops,
// starts, warns and halts as the configuration says; remembers what it did in the state
// file; reports one line per instance.
//
//   Env env{.out = std::cout, .err = std::cerr, .halt = [] { return RunProgram(...); }};
//   return fleet::Run(file, {.dryRun = false, .json = false}, env);
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "fleet/run_env.h"

namespace tg::fleet {

// One whole run; returns its exit status (see ExitStatus), and kExitPartly too when the
// halt program failed.
int Run(const config::File& file, const Options& options, Env& env);

// The host to call for a region: the [[region]]'s endpoint, else the file's, else the
// region's public host.
std::string EndpointFor(const config::File& file, const std::string& region);

}  // namespace tg::fleet
