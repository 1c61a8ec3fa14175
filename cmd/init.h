// --init: writes the configuration file for the server it runs on, so nobody has to copy an
// instance id and a region out of the console. It asks the service which instance carries
// one of this machine's addresses, reads that instance's package, suggests a threshold and
// warn_at from the numbers, and writes the file (mode 600, atomically, never over an
// existing one without --force). Then it runs the dry run on it and says how to start the
// timer.
//
//   traffic-guard --init                          /etc/traffic-guard.toml, every region
//   traffic-guard --init --region cn-hongkong --config /root/tg.toml --force
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cmd/guard.h"
#include "cmd/options.h"
#include "common/result.h"
#include "credentials/sources.h"
#include "swas/usage.h"

namespace tg::cmd {

// What --init reads from the person and the machine; the process's own unless a test
// gives its own through Env::initIo.
struct InitIo {
  std::istream& in;
  // Standard input and standard error are a terminal: questions may be asked.
  bool terminal = false;
  // Turns the terminal's echo off (false) and on again (true), around the typed secret.
  std::function<void(bool on)> echo;
  std::function<Result<std::vector<std::string>>()> localAddresses;
  credentials::Lookup lookup;
};

// The suggested limits for a package, and the numbers behind them, for people.
struct Suggestion {
  std::string threshold, warnAt;  // as the file writes them: "5%", "10 GiB"
  std::vector<std::string> why;   // lines that show the numbers and the reasoning
};

// From the package as read and the local time now: the threshold the larger of 5% of the
// package and a day's traffic at this month's pace, warn_at the larger of 20% and a week's,
// as whole percentages; fixed amounts for a plan without a package.
Suggestion SuggestLimits(const swas::Reading& reading, std::time_t now);

// The whole of --init; returns the exit status: 2 when nothing was written, else the
// dry run's on the file written.
int RunInit(const Options& options, Env& env);

}  // namespace tg::cmd
