// The one log line format: local date and time, the message, a line end. Operators' log
// filters and the tool's users key on it, so every line the tool logs is made here, and so
// are the halt's two lines, which every form of the tool writes alike.
//
//   WriteWhole(std::cerr, LogLine(std::time(nullptr), "剩余流量： 5"));
//   LogHalt(log, [] { return RunProgram("/sbin/shutdown", {"-h", "now"}); });
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// "YYYY/MM/DD hh:mm:ss message\n" in local time.
std::string LogLine(std::time_t when, std::string_view message);

// One write and a flush, so lines of concurrent runs and threads never interleave.
void WriteWhole(std::ostream& stream, std::string_view text);

// Logs "执行系统关机...", runs the halt program, and logs "关机命令执行失败: <reason>" when it
// failed. A failed halt is only logged: the run's outcome was already decided.
void LogHalt(const std::function<void(std::string_view message)>& log,
             const std::function<Status()>& halt);

}  // namespace tg
