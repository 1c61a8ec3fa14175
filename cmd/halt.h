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

// Called first thing in main: opens any closed standard descriptor on the null device (else
// the first socket we open would become standard output) and ignores SIGPIPE, so a log
// pipe that died can never stop the decision or the halt.
void PrepareStandardStreams();

// The child gets the usual SIGPIPE disposition, the null device in place of a closed or
// broken output stream, and no descriptor of ours above 2. Failure texts: "fork/exec PATH: <reason>", "exit status N", "signal: <name>"
// (+ " (core dumped)").
Status RunProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace tg::cmd
