#include "cmd/options.h"

#include <string_view>

namespace tg::cmd {

// The five-argument form's line heads the synopsis and the help, and stands alone after a
// missing argument; each text is built from the one before at compile time.
#define TG_USAGE \
  "usage: traffic-guard ACCESS_KEY_ID ACCESS_KEY_SECRET REGION_ID INSTANCE_ID THRESHOLD\n"
#define TG_SYNOPSIS                                                           \
  TG_USAGE                                                                    \
  "       traffic-guard [--dry-run] [--json] --config FILE\n"                 \
  "       traffic-guard --test-notify --config FILE\n"                        \
  "       traffic-guard [--dry-run] [--] ACCESS_KEY_ID ACCESS_KEY_SECRET REGION_ID " \
  "INSTANCE_ID THRESHOLD\n"                                                   \
  "       traffic-guard --help | --version\n"

const char kUsage[] = TG_USAGE;
const char kSynopsis[] = TG_SYNOPSIS;

const char kHelp[] =
    TG_SYNOPSIS
    "\n"
    "Asks Alibaba Cloud how much traffic is left in the package of a Simple Application\n"
    "Server instance, and halts this machine (shutdown -h now) when the remainder is not 0\n"
    "and at or below the threshold.\n"
    "\n"
    "Arguments, taken literally (options are read only when the first argument begins\n"
    "with \"--\"):\n"
    "  ACCESS_KEY_ID      the access key id of a RAM user\n"
    "  ACCESS_KEY_SECRET  its secret; other local users can see a command line, so prefer\n"
    "                     --config\n"
    "  REGION_ID          the instance's region, e.g. cn-hongkong\n"
    "  INSTANCE_ID        the instance id\n"
    "  THRESHOLD          a number of bytes, read leniently (\"10GB\" reads as 0); for\n"
    "                     units and percentages use --config\n"
    "\n"
    "Options:\n"
    "  --config FILE  read the access key and what to guard (this machine's instance, or a\n"
    "                 fleet) from a TOML file owned by root or the user running\n"
    "                 traffic-guard, mode 600\n"
    "  --dry-run      do everything but the halt (or a stop or start), then say what would\n"
    "                 happen\n"
    "  --json         with --config: the run's result as one JSON document\n"
    "  --test-notify  with --config: send one test notice through every notice channel the\n"
    "                 file sets up, say how each went, and exit 2 if any failed\n"
    "  --help         show this help\n"
    "  --version      show the version, the libraries in use and how the tool was built\n"
    "  --             end of options\n"
    "\n"
    "Exit status:\n"
    "  0  decided: halted or not, even when the halt program failed\n"
    "  2  nothing decided: a wrong command line or configuration file, a failed call or an\n"
    "     unexpected answer\n";

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  if (!args.empty() && args[0].rfind("--", 0) == 0) {
    for (; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--") {
        ++i;
        break;
      }
      if (arg.rfind("--", 0) != 0) break;
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const bool inlineValue = eq != std::string::npos;
      if (name == "--help" || name == "--version" || name == "--dry-run" || name == "--json" ||
          name == "--test-notify") {
        if (inlineValue) return Error("option " + name + " takes no value");
        if (name == "--help") return Options{.mode = Options::Mode::Help};
        if (name == "--version") return Options{.mode = Options::Mode::Version};
        (name == "--json" ? o.json : name == "--test-notify" ? o.testNotify : o.dryRun) = true;
      } else if (name == "--config") {
        if (o.configPath) return Error("option --config given twice");
        std::string value;
        if (inlineValue) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
          // "--config --dry-run" is a forgotten file name, not a file called --dry-run.
          value = args[++i];
        }
        if (value.empty()) return Error("option --config needs a file name");
        o.configPath = value;
      } else {
        // Only the name is shown: whatever follows "=" could be a secret.
        return Error("unknown option " + name);
      }
    }
  }
  o.firstPositional = i;
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.testNotify && (!o.configPath || o.dryRun || o.json)) {
    return Error("option --test-notify takes --config and nothing else");
  }
  if (o.configPath && !o.positional.empty()) {
    return Error("--config takes the access key, the instance and the threshold from the "
                 "file: no other arguments");
  }
  return o;
}

std::optional<size_t> SecretIndex(const std::vector<std::string>& args) {
  Result<Options> o = ParseOptions(args);
  if (!o.ok() || o->mode != Options::Mode::Guard || o->positional.size() < 2) {
    return std::nullopt;
  }
  return o->firstPositional + 1;
}

}  // namespace tg::cmd
