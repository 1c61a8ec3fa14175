// The one log line format: local date and time, the message, a line end. Operators' log
// filters and the tool's users key on it, so every line the tool logs is made here.
//
//   write(2, LogLine(std::time(nullptr), "剩余流量： 5"))  // "2026/12/14 06:05:00 剩余流量： 5\n"
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tg {

// "YYYY/MM/DD hh:mm:ss message\n" in local time.
std::string LogLine(std::time_t when, std::string_view message);

}  // namespace tg
