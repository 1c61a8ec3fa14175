// Runs the halt program: by absolute path, no shell, standard input from the null device,
// standard output and error inherited, and waits for it.
//
//   Status s = RunProgram("/sbin/shutdown", {"-h", "now"});
//   if (!s.ok()) log("关机命令执行失败: " + s.error().Text());
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tg::cmd {

// Failure texts: "fork/exec PATH: <reason>", "exit status N", "signal: <name>"
// (+ " (core dumped)").
Status RunProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace tg::cmd
