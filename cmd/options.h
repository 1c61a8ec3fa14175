// The command line. Options are read only when the first argument begins with "--" (an
// access key id never does), and "-h" first asks for the help, so the five-argument form of scripts and cron lines is taken
// literally, as it always was. After the options every argument is literal too:
// "--dry-run AK SK cn-hongkong i-1 -5" has the threshold -5.
//
//   Result<Options> o = ParseOptions({"--dry-run", "--config", "/etc/traffic-guard.toml"});
//   if (o.ok() && o->configPath) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tg::cmd {

struct Options {
  enum class Mode { Guard, Help, Version, Snooze, Unsnooze, Status, Init };
  Mode mode = Mode::Guard;
  bool dryRun = false;
  bool json = false;  // only with --config: the run's result as one JSON document
  bool testNotify = false;  // only with --config: one test notice through every channel
  bool watch = false;       // only with --config: guard this machine until stopped
  std::optional<std::string> configPath;
  std::string snoozeTarget;                 // --snooze or --unsnooze: an instance id or "all"
  std::optional<std::string> snoozeLength;  // --snooze's "renewal" or duration, as given
  // --init: where to look, and whether an existing file may be replaced.
  std::optional<std::string> region, instance;
  bool force = false;
  std::vector<std::string> positional;  // the five-argument form's arguments, unchanged
  size_t firstPositional = 0;           // index in the arguments of positional[0]
};

// The file the commands that need one read when no --config names another; the bare
// command and the five arguments never do.
inline constexpr char kDefaultConfig[] = "/etc/traffic-guard.toml";

// An error's text is one line without the program name, e.g. "unknown option --jsn".
Result<Options> ParseOptions(const std::vector<std::string>& args);

// Where the access key secret stands in the arguments, if they carry one, so main can
// blank it in the process's visible command line.
std::optional<size_t> SecretIndex(const std::vector<std::string>& args);

// The five-argument form's usage line, printed after a missing argument.
extern const char kUsage[];
// The synopsis printed after a command-line error.
extern const char kSynopsis[];
// --help: the synopsis, each argument and option, and the exit statuses.
extern const char kHelp[];

}  // namespace tg::cmd
