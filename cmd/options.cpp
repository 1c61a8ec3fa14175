/*
 * Turns the command line into Options and holds the usage, synopsis and help texts printed around
 * it. parseArguments walks the leading "--" options once, with one index i shared by the helpers
 * that read a value and move i past it. It then takes the rest as positional arguments, picks the
 * default file for the commands that need one, and refuses combinations in a fixed order, so the
 * first message that applies is the one shown. ParseOptions adds the check on options written
 * after the five arguments. SecretIndex runs the same parse without that check, so the secret is
 * found and blanked even when the check would refuse the line.
 */
#include "cmd/options.h"

#include <string_view>

namespace tg::cmd {

// The five-argument form's line heads the synopsis and the help, and stands alone after a
// missing argument; each text is built from the one before at compile time.
#define TG_USAGE \
  "usage: traffic-guard ACCESS_KEY_ID ACCESS_KEY_SECRET REGION_ID INSTANCE_ID THRESHOLD\n"
// Adjacent string literals join at compile time, so the synopsis opens with the exact usage line
// and the two can never drift apart.
#define TG_SYNOPSIS                                                           \
  TG_USAGE                                                                    \
  "       traffic-guard [--dry-run] [--json] --config FILE\n"                 \
  "       traffic-guard --dry-run [--json]\n"                                \
  "       traffic-guard --test-notify [--config FILE]\n"                      \
  "       traffic-guard [--config FILE] --snooze ID|all [renewal|DURATION]\n" \
  "       traffic-guard [--config FILE] --unsnooze ID|all\n"                  \
  "       traffic-guard [--config FILE] --status [--json]\n"                  \
  "       traffic-guard [--config FILE] --watch\n"                            \
  "       traffic-guard --init [--config FILE] [--region REGION] [--instance ID] [--force]\n" \
  "       traffic-guard [--dry-run] [--] ACCESS_KEY_ID ACCESS_KEY_SECRET REGION_ID " \
  "INSTANCE_ID THRESHOLD\n"                                                   \
  "       traffic-guard --help | --version\n"

const char kUsage[] = TG_USAGE;
const char kSynopsis[] = TG_SYNOPSIS;

// The help opens with the whole synopsis, so --help shows every form first and then explains each
// argument, option and exit status.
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
    "                 traffic-guard, mode 600; without a key in it, the key comes from\n"
    "                 systemd credentials, ALIBABA_CLOUD_ACCESS_KEY_ID and\n"
    "                 ALIBABA_CLOUD_ACCESS_KEY_SECRET, or the aliyun CLI's profile;\n"
    "                 without it, --dry-run, --status, --snooze, --unsnooze,\n"
    "                 --test-notify and --init use /etc/traffic-guard.toml\n"
    "  --dry-run      do everything but the halt (or a stop or start), then say what would\n"
    "                 happen\n"
    "  --json         with --config: the run's result as one JSON document\n"
    "  --snooze ID|all [renewal|DURATION]\n"
    "                 with --config: read and report the instance (or every known one)\n"
    "                 but never stop, start or halt it, until its package renews (the\n"
    "                 default) or for a DURATION such as 6h or 2d; notices still go\n"
    "  --unsnooze ID|all\n"
    "                 with --config: end a snooze; guarded again from the next run\n"
    "  --status       with --config: what the state file knows of each instance (the last\n"
    "                 reading, the rate and forecast, what was done and when), without a\n"
    "                 call; with --json as one JSON document\n"
    "  --watch        keep guarding this machine until stopped: read its\n"
    "                 byte counter every second and the service at its own pace, and\n"
    "                 halt as soon as the estimate reaches the threshold\n"
    "  --test-notify  with --config: send one test notice through every notice channel the\n"
    "                 file sets up, say how each went, and exit 2 if any failed\n"
    "  --init         write the configuration file for this server: finds its instance\n"
    "                 and region by asking the service which instance has one of this\n"
    "                 machine's addresses, reads its package and suggests the threshold;\n"
    "                 the key comes from the sources --config names, or is typed in\n"
    "  --region REGION, --instance ID\n"
    "                 with --init: search only this region, take this instance\n"
    "  --force        with --init: replace the file if it exists\n"
    "  -h, --help     show this help\n"
    "  --version      show the version, the libraries in use and how the tool was built\n"
    "  --             end of options\n"
    "\n"
    "Exit status:\n"
    "  0  decided, and with --config everything done; the five arguments: halted or not,\n"
    "     even when the halt program failed\n"
    "  2  nothing decided: a wrong command line or configuration file, a failed call or an\n"
    "     unexpected answer\n"
    "  3  with --config: decided and acted, but part of the run failed: an instance or a\n"
    "     region could not be read, a stop or start failed, a notice is owed (it is sent\n"
    "     again next run), the state file, or the halt program\n"
    "\n"
    "Under systemd, lines of a --config run carry the journal's priority (<3> errors, <4>\n"
    "warnings and actions, <6> readings) instead of a time.\n"
    "\n"
    "A file's notify_command is run once per event with TG_EVENT, TG_INSTANCE, TG_REGION,\n"
    "TG_REMAINING, TG_TOTAL, TG_THRESHOLD, TG_MESSAGE and TG_DETAIL in its environment.\n"
    "The file's keys, the fleet and the notices: man traffic-guard.\n";

namespace {

// --snooze ID [LENGTH], --unsnooze ID and --status: each works on the state alone, and one
// of them at a time. i is left on the last argument taken.
Status stateCommand(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& arg = args[i];
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  // --init is checked before the general mode check, so "--init --status" is refused with a
  // message that names the option actually given.
  if (o.mode == Options::Mode::Init) return Error("option --init does not go with " + name);
  // Help and Version return from parseArguments as soon as they are read, and Init is handled just
  // above, so any mode other than Guard here means a second state command, as in "--status
  // --snooze all".
  if (o.mode != Options::Mode::Guard) {
    return Error("options --snooze, --unsnooze and --status cannot be combined");
  }
  if (name == "--status") {
    // "--status=x" is refused, not ignored.
    if (eq != std::string::npos) return Error("option --status takes no value");
    o.mode = Options::Mode::Status;
    return Status::Ok();
  }
  o.mode = name == "--snooze" ? Options::Mode::Snooze : Options::Mode::Unsnooze;
  // The next argument is taken only when it does not begin with "--", so "--snooze --status"
  // reports a missing id instead of snoozing an instance named --status.
  auto nextWord = [&args, &i]() -> std::optional<std::string> {
    if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[++i];
    return std::nullopt;
  };
  // "--snooze=all 6h" takes "all" from after "=" and still reads "6h" from the next word;
  // "--snooze=" gives an empty target and is refused just below.
  std::optional<std::string> target = eq != std::string::npos ? arg.substr(eq + 1) : nextWord();
  if (!target || target->empty()) return Error("option " + name + " needs an instance id or all");
  o.snoozeTarget = *target;
  // Only --snooze reads a length. A word after "--unsnooze ID" ends the options and becomes
  // positional, which stateCommandFits then refuses.
  if (o.mode == Options::Mode::Snooze) o.snoozeLength = nextWord();
  return Status::Ok();
}

// The value of "--name VALUE" or "--name=VALUE", empty when there is none; i moves past it.
std::string optionValue(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  const size_t eq = arg.find('=');
  // "--config=" yields an empty value, which every caller treats as missing.
  if (eq != std::string::npos) return arg.substr(eq + 1);
  // "--config --dry-run" is a forgotten file name, not a file called --dry-run.
  if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[++i];
  return {};
}

Status configPath(const std::vector<std::string>& args, size_t& i, Options& o) {
  // Checked before the value is read, so a second --config is refused even when it has no file
  // name.
  if (o.configPath) return Error("option --config given twice");
  std::string value = optionValue(args, i);
  if (value.empty()) return Error("option --config needs a file name");
  o.configPath = std::move(value);
  return Status::Ok();
}

// --init's --region and --instance.
Status initValue(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string name = args[i].substr(0, args[i].find('='));
  // The caller matched the name to exactly --region or --instance, so anything other than --region
  // here is --instance.
  std::optional<std::string>& field = name == "--region" ? o.region : o.instance;
  if (field) return Error("option " + name + " given twice");
  std::string value = optionValue(args, i);
  if (value.empty()) return Error("option " + name + (name == "--region" ? " needs a region id" : " needs an instance id"));
  field = std::move(value);
  return Status::Ok();
}

// --init writes a file: it takes where to look and where to write, and nothing else.
Status initFits(const Options& o) {
  if (o.mode != Options::Mode::Init) {
    // Outside --init, only the first stray is reported, in the order --region, --instance,
    // --force.
    const char* stray = o.region ? "--region" : o.instance ? "--instance" : o.force ? "--force" : nullptr;
    if (stray != nullptr) return Error(std::string("option ") + stray + " goes with --init only");
    return Status::Ok();
  }
  // --watch is not named here; the --watch check in parseArguments refuses it because the mode is
  // no longer Guard.
  if (o.dryRun || o.json || o.testNotify || !o.positional.empty()) {
    return Error("option --init takes --config, --region, --instance and --force, and nothing more");
  }
  return Status::Ok();
}

// What goes with the commands that work on the state alone.
Status stateCommandFits(const Options& o) {
  if (o.mode != Options::Mode::Snooze && o.mode != Options::Mode::Unsnooze &&
      o.mode != Options::Mode::Status) {
    return Status::Ok();
  }
  // This name is used in the messages below that follow the option.
  const std::string name = o.mode == Options::Mode::Status ? "--status"
                           : o.mode == Options::Mode::Snooze ? "--snooze" : "--unsnooze";
  // Nothing that follows is echoed: it could be a secret typed in the wrong place.
  if (!o.positional.empty()) {
    return Error(o.mode == Options::Mode::Status ? "option --status takes no arguments"
                 : o.mode == Options::Mode::Snooze
                     ? "option --snooze takes an instance id or all, then renewal or a duration, and nothing more"
                     : "option --unsnooze takes an instance id or all, and nothing more");
  }
  if (o.dryRun) return Error("option --dry-run does not go with " + name);
  if (o.testNotify) return Error("option --test-notify does not go with " + name);
  // Of the state commands, only --status has a JSON form.
  if (o.json && o.mode != Options::Mode::Status) return Error("option --json does not go with " + name);
  return Status::Ok();
}

// An option written after the five arguments would not be read, and a "--dry-run" there
// would halt the machine: refused, though other extra arguments stay ignored as they
// always were.
Status noOptionsAfterTheFive(const Options& o) {
  // This check applies only to the five-argument form: a Guard run with no file. Every mode other
  // than Guard, and every run with --config (given or default), refuses extra positional arguments
  // elsewhere.
  if (o.mode != Options::Mode::Guard || o.configPath) return Status::Ok();
  // It starts at index 5, so the five arguments themselves stay literal: a threshold of "-5" as
  // the fifth is never taken for an option.
  for (size_t i = 5; i < o.positional.size(); ++i) {
    const std::string& arg = o.positional[i];
    // Any later argument that begins with "-" is refused, "-x" as well as "--dry-run". Empty
    // arguments and other words stay ignored.
    if (arg.empty() || arg[0] != '-') continue;
    // Only the name is shown: whatever follows "=" could be a secret.
    return Error("option " + arg.substr(0, arg.find('=')) +
                 " after the five arguments is not read: options go first, as in "
                 "traffic-guard --dry-run --config FILE");
  }
  return Status::Ok();
}

// Everything but the check of what follows the five arguments, which SecretIndex does
// without: the secret is hidden whatever comes after it.
Result<Options> parseArguments(const std::vector<std::string>& args) {
  // The one short option, as every tool has it; an access key id never begins with "-".
  if (!args.empty() && args[0] == "-h") return Options{.mode = Options::Mode::Help};
  Options o;
  size_t i = 0;
  // Options are read only when the first argument begins with "--". Otherwise i stays 0 and every
  // argument is positional, so "AK SK cn-hongkong i-1 5" is never parsed as options.
  if (!args.empty() && args[0].rfind("--", 0) == 0) {
    for (; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // The "--" is consumed, so it does not become a positional argument.
      if (arg == "--") {
        ++i;
        break;
      }
      // The first argument that does not begin with "--" ends the options: in "--dry-run AK SK r i
      // 5", i stops at 1.
      if (arg.rfind("--", 0) != 0) break;
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const bool inlineValue = eq != std::string::npos;
      if (name == "--help" || name == "--version" || name == "--dry-run" || name == "--json" ||
          name == "--test-notify" || name == "--watch") {
        // A flag written with "=", such as "--json=1", is refused instead of having its value
        // dropped silently.
        if (inlineValue) return Error("option " + name + " takes no value");
        // --help and --version return at once: what came before is dropped and what follows is not
        // checked.
        if (name == "--help") return Options{.mode = Options::Mode::Help};
        if (name == "--version") return Options{.mode = Options::Mode::Version};
        (name == "--json"          ? o.json
         : name == "--test-notify" ? o.testNotify
         : name == "--watch"       ? o.watch
                                   : o.dryRun) = true;
      } else if (name == "--snooze" || name == "--unsnooze" || name == "--status") {
        // stateCommand may move i past the values it takes, so the loop's ++i lands on the next
        // unread argument.
        if (Status s = stateCommand(args, i, o); !s.ok()) return s.error();
      } else if (name == "--config") {
        if (Status s = configPath(args, i, o); !s.ok()) return s.error();
      } else if (name == "--init" || name == "--force") {
        if (inlineValue) return Error("option " + name + " takes no value");
        if (name == "--force") {
          // --force is recorded in any mode; initFits refuses it later when --init is not given.
          o.force = true;
        } else if (o.mode != Options::Mode::Guard) {
          // This catches "--status --init". stateCommand catches the reverse order.
          return Error("option --init does not go with --snooze, --unsnooze or --status");
        } else {
          o.mode = Options::Mode::Init;
        }
      } else if (name == "--region" || name == "--instance") {
        if (Status s = initValue(args, i, o); !s.ok()) return s.error();
      } else {
        // Only the name is shown: whatever follows "=" could be a secret.
        return Error("unknown option " + name);
      }
    }
  }
  // This is an index into args, which does not include the program name: in "--dry-run AK SK r i
  // 5", firstPositional is 1.
  o.firstPositional = i;
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // A dry run followed by arguments is still the five arguments' own.
  if (!o.configPath && (o.mode != Options::Mode::Guard || o.testNotify || o.watch ||
                        (o.dryRun && o.positional.empty()))) {
    o.configPath = kDefaultConfig;
  }
  // The per-command checks run before the general one below, so "--status extra" gets --status's
  // own message and not the --config one.
  if (Status s = stateCommandFits(o); !s.ok()) return s.error();
  if (Status s = initFits(o); !s.ok()) return s.error();
  if (o.testNotify && (o.dryRun || o.json)) {
    return Error("option --test-notify takes --config and nothing else");
  }
  if (o.watch && (o.dryRun || o.json || o.testNotify || o.mode != Options::Mode::Guard)) {
    return Error("option --watch takes --config and nothing else");
  }
  // The default file set above counts here too, so "--test-notify AK" is refused by this check.
  if (o.configPath && !o.positional.empty()) {
    return Error("--config takes the access key, the instance and the threshold from the "
                 "file: no other arguments");
  }
  return o;
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Result<Options> o = parseArguments(args);
  if (!o.ok()) return o;
  // This check runs only here and not in SecretIndex, so a line it refuses still has its secret
  // hidden by main.
  if (Status s = noOptionsAfterTheFive(*o); !s.ok()) return s.error();
  return o;
}

std::optional<size_t> SecretIndex(const std::vector<std::string>& args) {
  Result<Options> o = parseArguments(args);
  // Only a Guard run with at least two positional arguments carries a secret. A --config run
  // cannot reach this with positional arguments, because parseArguments refuses them.
  if (!o.ok() || o->mode != Options::Mode::Guard || o->positional.size() < 2) {
    return std::nullopt;
  }
  // positional[1] is the secret. The result indexes args, which lacks the program name, so main
  // adds one more to reach argv: with "--dry-run AK SK ...", the result is 2 and main blanks
  // argv[3].
  return o->firstPositional + 1;
}

}  // namespace tg::cmd
