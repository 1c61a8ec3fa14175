// Durations as an operator writes them in the configuration file: "90s", "15min", "1h",
// "1h30min", "2d". Whole numbers with a unit each, largest unit first, no spaces.
//
//   Result<std::chrono::seconds> d = ParseDuration("1h30min");   // 5400 s
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::config {

Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace tg::config
