/*
 * Implements --init in a fixed order: check that the target path can be written, find an access
 * key (typed, with echo off, when no source has one), then find this server and read its package.
 * The server comes from the given options or from listing each region, with every call kept to the
 * per-minute budget the timer's runs record in their state. From the package's numbers it suggests
 * limits, renders a TOML file and parses it back, checks the target again and replaces the file
 * with mode 600. Finally it calls Run with --dry-run on that file and returns that run's exit
 * status.
 */
#include "cmd/init.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/deadline.h"
#include "common/file.h"
#include "common/local_addresses.h"
#include "common/text.h"
#include "config/amount.h"
#include "config/config.h"
#include "fleet/quota.h"
#include "fleet/state.h"
#include "swas/regions.h"
#include "swas/service.h"

namespace tg::cmd {
namespace {

// The region the service is asked for its regions in: the one the five arguments call.
constexpr char kHomeRegion[] = "cn-hongkong";
// Every region is listed once; at the service's quota of 10 calls a minute for each action,
// twenty-odd regions take two or three minutes.
constexpr std::chrono::minutes kSearchTimeout{10};
// Candidates shown when the machine's address matched none; the rest are counted.
constexpr size_t kMostShown = 20;

// Every refusal goes through here, so a run that wrote nothing always ends with status 2.
int failed(Env& env, const std::string& text) {
  WriteWhole(env.err, "traffic-guard: " + text + "\n");
  return 2;
}

// Progress goes to standard error, so standard output carries only the results: the server, the
// reasoning and the file written.
void progress(Env& env, const std::string& text) { WriteWhole(env.err, "traffic-guard: " + text + "\n"); }

// Names and addresses come from the service and go to a terminal: no control characters.
std::string shown(std::string_view text) {
  // The length is kept and bytes at 0x80 and above pass unchanged, so UTF-8 names survive; "a\tb"
  // becomes "a?b".
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// A TOML basic string.
std::string tomlQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  // The separator goes before an item only once out holds text, so empty leading items leave no
  // separator behind.
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// --- the terminal --------------------------------------------------------------------

struct termios savedTerminal;
// Read by the signal handler, hence volatile sig_atomic_t; nonzero only while savedTerminal holds
// settings to restore.
volatile std::sig_atomic_t echoIsOff = 0;

// Ctrl-C while the secret is typed must not leave the shell without echo.
void restoreAndRaise(int signal) {
  // Restores the saved settings, then returns the signal to its default and raises it again, so
  // the process ends with that signal's own status.
  if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void terminalEcho(bool on) {
  if (!on) {
    // When the settings cannot be read, nothing changes and echoIsOff stays 0, so the later
    // echo(true) does nothing.
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers are in place before echo goes off, so no signal can end the process between the
    // two steps with echo still off.
    std::signal(SIGINT, restoreAndRaise);
    std::signal(SIGTERM, restoreAndRaise);
    std::signal(SIGHUP, restoreAndRaise);
    // Set before the settings change: a signal arriving just before tcsetattr restores settings
    // that are still the current ones.
    echoIsOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  } else if (echoIsOff) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoIsOff = 0;
    // The three signals go back to SIG_DFL, not to whatever they were before echo went off.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
  }
}

// Questions go to standard error and answers come from standard input, so both must be terminals
// before anything is asked.
InitIo processIo() {
  return InitIo{.in = std::cin,
                .terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1,
                .echo = terminalEcho,
                .localAddresses = LocalAddresses,
                .lookup = credentials::ProcessLookup()};
}

// One answer; nothing at the end of the input.
std::optional<std::string> ask(Env& env, const InitIo& io, const std::string& question) {
  // The question has no newline, so the answer follows it on the same line; end of input gives
  // nullopt, and an empty line gives "".
  WriteWhole(env.err, question);
  std::string line;
  if (!std::getline(io.in, line)) return std::nullopt;
  // What a paste brings around a key or a number is never part of it.
  return std::string(Trim(line, kCSpace));
}

// --- where the file goes -------------------------------------------------------------

std::string directoryOf(const std::string& path) {
  // "/etc/tg.toml" gives "/etc", "/tg.toml" gives "/", and a bare "tg.toml" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checked before anything is asked, so minutes of searching never end in a refusal.
Status checkTarget(const std::string& path, bool force) {
  struct stat st {};
  // lstat counts a symbolic link as existing, even a dangling one; --force skips only this
  // refusal, never the directory check.
  if (::lstat(path.c_str(), &st) == 0 && !force) {
    return Error(path + " exists; traffic-guard --init --force" +
                 (path == kDefaultConfig ? std::string() : " --config " + path) +
                 " replaces it (traffic-guard --dry-run" +
                 (path == kDefaultConfig ? std::string() : " --config " + path) + " shows what it does now)");
  }
  const std::string directory = directoryOf(path);
  // Write and search permission on the directory are needed to create the file there; root advice
  // is added only for EACCES or EPERM.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    std::string text = "cannot write " + path + ": " + SystemErrorText(err);
    if (err == EACCES || err == EPERM) {
      text += "; run it as root (sudo traffic-guard --init), or write elsewhere with --config FILE";
    }
    return Error(text);
  }
  return Status::Ok();
}

// --- the key -------------------------------------------------------------------------

struct Keys {
  credentials::AccessKeys keys;
  bool written = false;  // goes into the file
};

// The usual sources first; on a terminal the key may be typed instead. A key from the
// environment or the CLI's profile is written into the file too: the timer's unit sees
// neither this shell's variables nor, behind ProtectHome=, root's home. Temporary keys
// are never written: they would stop working in the file within hours.
Result<Keys> accessKeys(const std::string& path, Env& env, const InitIo& io) {
  // The target path is passed as the file the key may be read from.
  Result<credentials::AccessKeys> found = credentials::Resolve(credentials::KeySpec{.file = path}, io.lookup);
  if (found.ok()) {
    progress(env, "credentials: " + found->source);
    // A key that carries a token is temporary, so it is used for this run but kept out of the
    // file.
    return Keys{.keys = std::move(*found), .written = !found->token};
  }
  // Without a terminal nothing is asked: the resolver's error is returned with the way to type a
  // key instead.
  if (!io.terminal) return Error(found.error().Text() + "; or run traffic-guard --init on a terminal and type the key");
  progress(env, found.error().Text());
  WriteWhole(env.err,
             "Type the access key of a RAM user allowed to call swas-open:ListRegions, ListInstances "
             "and ListInstancesTrafficPackages; it is written into " + path + " (mode 600).\n");
  std::optional<std::string> id = ask(env, io, "AccessKey ID: ");
  if (!id || id->empty()) return Error("no access key given");
  // Echo is turned back on before the answer is checked, so the terminal is restored even when
  // input ended.
  io.echo(false);
  std::optional<std::string> secret = ask(env, io, "AccessKey secret (not shown): ");
  io.echo(true);
  // The Enter that ended the secret was not echoed, so the newline is written here.
  WriteWhole(env.err, "\n");
  if (!secret || secret->empty()) return Error("no access key secret given");
  return Keys{.keys = {.id = *id, .secret = *secret, .source = "typed in"}, .written = true};
}

// --- the search ----------------------------------------------------------------------

// The calls of one region, each through the budget the account's runs share.
struct Caller {
  // References only: env, the keys and the quota must outlive the Caller, as RunInit's locals do.
  Env& env;
  const credentials::AccessKeys& keys;
  fleet::CallQuota& quota;

  template <class F>
  auto inRegion(const std::string& region, const std::string& endpoint, F&& use)
      -> decltype(use(std::declval<swas::RegionApi&>())) {
    // A new client is made for each call, for that region's endpoint, with the key's token when it
    // has one.
    auto client = CreateClient(keys.id, keys.secret, endpoint, keys.token);
    if (!client.ok()) return client.error();
    // The service code asks for a wait in whole seconds before a throttled call is retried; tests
    // replace the real sleep through env.sleep.
    swas::RegionApi api(**client, region, env.call, [this](int64_t seconds) {
      if (env.sleep) {
        env.sleep(std::chrono::seconds(seconds));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
      }
    }, fleet::GateOf(quota));
    return use(api);
  }
};

struct Search {
  // listed gathers every row of every region listed; a row that matches is copied into matches
  // before it is moved into listed.
  std::vector<swas::ListedInstance> listed, matches;
  // regions counts every region tried, failures those whose listing failed; lastFailure keeps only
  // the most recent error.
  size_t regions = 0, failures = 0;
  std::optional<Error> lastFailure;
};

std::string describe(const swas::ListedInstance& i) {
  std::string text = i.id + "  " + i.region;
  if (!i.name.empty()) text += "  \"" + shown(i.name) + "\"";
  if (!i.innerAddress.empty()) text += "  inner " + shown(i.innerAddress);
  if (!i.publicAddress.empty()) text += "  public " + shown(i.publicAddress);
  return text;
}

// Lists each region in turn and keeps the rows that name this machine: by its addresses,
// or by the id --instance gave.
void searchRegions(const std::vector<swas::Region>& regions, const std::vector<std::string>& addresses,
                   const std::optional<std::string>& instance, Caller& caller, Search& found) {
  // Numbers the progress lines, as in "[3/25] cn-hongkong (its local name)".
  size_t n = 0;
  for (const swas::Region& region : regions) {
    ++n;
    const std::string where = "[" + std::to_string(n) + "/" + std::to_string(regions.size()) + "] " +
                              region.id + (region.localName.empty() ? "" : " (" + shown(region.localName) + ")");
    Result<std::vector<swas::ListedInstance>> listing =
        caller.inRegion(region.id, region.endpoint, swas::ListAddressedInstances);
    ++found.regions;
    if (!listing.ok()) {
      ++found.failures;
      progress(caller.env, where + ": not listed: " + listing.error().Text());
      found.lastFailure = listing.error();
      continue;
    }
    std::vector<std::string> here;
    for (swas::ListedInstance& row : *listing) {
      // With --instance only the id is compared, and this machine's addresses play no part.
      if (instance ? row.id == *instance : row.HasAddress(addresses)) {
        found.matches.push_back(row);
        here.push_back(row.id);
      }
      found.listed.push_back(std::move(row));
    }
    // Moving the rows out leaves the vector's size unchanged, so count is still the number of rows
    // listed.
    const size_t count = listing->size();
    progress(caller.env, where + ": " + std::to_string(count) + (count == 1 ? " instance" : " instances") +
                             (here.empty() ? "" : ", this server: " + joined(here, ", ")));
  }
}

// The one instance of several, or of all that were listed when none matched: asked for on
// a terminal, else named in the error with how to pass it.
Result<swas::ListedInstance> choose(const Search& found, Env& env, const InitIo& io, bool byId) {
  // A single match is taken without a question, even on a terminal.
  if (found.matches.size() == 1) return found.matches.front();
  const bool several = found.matches.size() > 1;
  // When nothing matched, the person chooses from every instance listed across the account.
  const std::vector<swas::ListedInstance>& candidates = several ? found.matches : found.listed;
  const std::string how = "pass --instance ID and --region REGION";
  if (candidates.empty()) {
    // Only when every region failed is the last failure reported; regions that listed nothing give
    // the plain message.
    if (found.failures == found.regions && found.lastFailure) {
      return Error("no region could be listed; the last said: " + found.lastFailure->Text() + "; " + how);
    }
    return Error(byId ? "no instance with that id in the regions searched; check --instance and --region"
                      : "the account lists no instance in the regions searched; " + how);
  }
  std::string list;
  // At most kMostShown lines: with 23 candidates, 20 are numbered and "... and 3 more" follows,
  // and only 1 to 20 can be picked.
  for (size_t i = 0; i < candidates.size() && i < kMostShown; ++i) {
    list += "  " + std::to_string(i + 1) + ") " + describe(candidates[i]) + "\n";
  }
  if (candidates.size() > kMostShown) {
    list += "  ... and " + std::to_string(candidates.size() - kMostShown) + " more\n";
  }
  const std::string what = several ? "several instances have one of this machine's addresses"
                                   : "no instance has one of this machine's addresses";
  if (!io.terminal || byId) {
    WriteWhole(env.err, list);
    return Error(what + ": " + how);
  }
  WriteWhole(env.err, "traffic-guard: " + what + ":\n" + list);
  const size_t most = std::min(candidates.size(), kMostShown);
  // Up to three tries: "12x", "0" or a number above the shown count asks again, while Enter or end
  // of input stops at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<std::string> answer =
        ask(env, io, "Which one is this server? [1-" + std::to_string(most) + ", Enter to stop] ");
    if (!answer || answer->empty()) break;
    char* end = nullptr;
    const long pick = std::strtol(answer->c_str(), &end, 10);
    if (*end == '\0' && pick >= 1 && static_cast<size_t>(pick) <= most) return candidates[pick - 1];
  }
  return Error("no instance chosen: " + how);
}

// --- the package and the suggestion -------------------------------------------------------

struct Month {
  double elapsedDays = 0, leftDays = 0;
};

// Both bounds are local midnights on the 1st; mktime turns month 12 into January of the next year,
// and tm_isdst -1 lets it choose daylight saving. At noon on the 11th of a 30-day month, elapsed
// is 10.5 days and left is 19.5.
Month monthAround(std::time_t now) {
  struct tm local {};
  ::localtime_r(&now, &local);
  struct tm first = local, next = local;
  first.tm_mday = next.tm_mday = 1;
  first.tm_hour = first.tm_min = first.tm_sec = next.tm_hour = next.tm_min = next.tm_sec = 0;
  first.tm_isdst = next.tm_isdst = -1;
  next.tm_mon += 1;
  const std::time_t start = std::mktime(&first), end = std::mktime(&next);
  return Month{.elapsedDays = std::difftime(now, start) / 86400, .leftDays = std::difftime(end, now) / 86400};
}

std::string days(double count) {
  // Whole days, truncated: 19.5 gives "19 days" and 1.7 gives "1 day".
  if (count < 1) return "less than a day";
  const auto whole = static_cast<int64_t>(count);
  return std::to_string(whole) + (whole == 1 ? " day" : " days");
}

int64_t percentBytes(int64_t total, int percent) {
  // Multiplied in 128 bits so that no int64 total can overflow, then truncated: 5% of 1073741824
  // is 53687091.
  return static_cast<int64_t>(static_cast<__int128>(total) * percent / 100);
}

Result<swas::Reading> readPackage(Caller& caller, const std::string& region, const std::string& id) {
  // The region's default endpoint is always used; the reading is strict and must pass the contract
  // check before any limit is suggested from it.
  return caller.inRegion(region, swas::DefaultEndpoint(region), [&id, &region](swas::RegionApi& api) -> Result<swas::Reading> {
    Result<Map> body = api.TrafficPackages({id});
    if (!body.ok()) return body.error();
    Result<swas::Usages> usages = swas::ReadUsages(*body);
    if (!usages.ok()) return usages.error();
    Result<const Map*> entry = usages->For(id);
    if (!entry.ok()) return Error(entry.error().Text() + " (" + id + " in " + region + ")");
    Result<swas::Reading> reading = swas::ReadPackage(**entry, swas::Leniency::Strict);
    if (!reading.ok()) return reading.error();
    if (Status s = swas::CheckContract(*reading); !s.ok()) return s.error();
    return reading;
  });
}

std::string fileText(const std::string& path, const swas::ListedInstance& instance, const Keys& keys,
                     const Suggestion& suggestion, std::time_t now) {
  // "YYYY-MM-DD" needs 11 bytes, so 16 is enough.
  char date[16] = "";
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::string text = "# " + path + ", written by traffic-guard --init on " + date + " for this server.\n" +
                     "# Every key is described in man traffic-guard. What a run would do now:\n" +
                     "#   traffic-guard --dry-run" + (path == kDefaultConfig ? "" : " --config " + path) + "\n";
  // The key goes into the file only when it is not temporary; otherwise a comment names where each
  // run will find it.
  if (keys.written) {
    text += "\n# The access key (" + keys.keys.source + ").\n";
    text += "access_key_id = " + tomlQuoted(keys.keys.id) + "\n";
    text += "access_key_secret = " + tomlQuoted(keys.keys.secret) + "\n";
  } else {
    text += "\n# No access key here: each run takes it from " + keys.keys.source + ".\n";
  }
  text += "\n[[instance]]\n";
  text += "region = " + tomlQuoted(instance.region) + "\n";
  text += "id = " + tomlQuoted(instance.id) + "\n";
  // The reasoning becomes comment lines just above the threshold they explain.
  for (const std::string& line : suggestion.why) text += "# " + line + "\n";
  text += "threshold = " + tomlQuoted(suggestion.threshold) + "\n";
  // The no-package suggestion has no warnAt, so the file then has no warn_at key.
  if (!suggestion.warnAt.empty()) text += "warn_at = " + tomlQuoted(suggestion.warnAt) + "\n";
  text += "action = \"halt\"\n";
  return text;
}

std::vector<std::string> addressesOrNone(Env& env, const InitIo& io) {
  Result<std::vector<std::string>> mine = io.localAddresses();
  // Unreadable addresses are reported but do not stop the search: the person can still choose from
  // the full list.
  if (!mine.ok()) {
    progress(env, mine.error().Text());
    return {};
  }
  return std::move(*mine);
}

// The server: the given region and instance, or the instance holding one of this machine's
// addresses, found region by region.
Result<swas::ListedInstance> findServer(const Options& options, Env& env, const InitIo& io, Caller& caller) {
  // Ten minutes for listing the regions and searching them; the scope ends when this function
  // returns, and reading the package gets its own deadline.
  client::DeadlineScope searching(std::chrono::steady_clock::now() + kSearchTimeout);
  // With both given, nothing is called here: the row holds only the id and the region.
  if (options.region && options.instance) {
    return swas::ListedInstance{.id = *options.instance, .region = *options.region};
  }
  std::vector<swas::Region> regions;
  // With --region alone, that one region is searched at its default endpoint and ListRegions is
  // never called.
  if (options.region) {
    regions.push_back({.id = *options.region, .endpoint = swas::DefaultEndpoint(*options.region)});
  } else {
    Result<std::vector<swas::Region>> listed =
        caller.inRegion(kHomeRegion, swas::DefaultEndpoint(kHomeRegion), swas::ListRegions);
    if (!listed.ok()) {
      return Error("the regions could not be listed: " + listed.error().Text() +
                   "; name the server's region with --region REGION");
    }
    regions = std::move(*listed);
  }
  std::vector<std::string> addresses;
  // Addresses are gathered only when matching uses them, that is, without --instance.
  if (!options.instance) {
    addresses = addressesOrNone(env, io);
    progress(env, "looking in " + std::to_string(regions.size()) +
                      (regions.size() == 1 ? " region" : " regions") +
                      " for the instance with one of this machine's addresses (" +
                      (addresses.empty() ? std::string("none found") : joined(addresses, ", ")) + ")" +
                      (options.region ? "" : "; --region REGION looks in one"));
  }
  Search found;
  searchRegions(regions, addresses, options.instance, caller, found);
  return choose(found, env, io, options.instance.has_value());
}

// What to do after the dry run: enable the timer, or the watch instead.
std::string nextSteps(const std::string& path, int dryRunStatus) {
  std::string next = "\nNext: ";
  if (dryRunStatus != 0) {
    next += "the dry run failed (above); fix that first, then ";
  }
  // The units read only the default path, so any other file must be moved there first.
  if (path == kDefaultConfig) {
    next += "check every five minutes, halting at the threshold:\n";
  } else {
    next += "the units read " + std::string(kDefaultConfig) + ": move the file there, then check every five minutes:\n";
  }
  next += "  systemctl enable --now traffic-guard.timer\n"
          "or watch the traffic all the time and halt within seconds (instead of the timer):\n"
          "  systemctl enable --now traffic-guard-watch.service\n";
  return next;
}

}  // namespace

// Example: a 100 GiB package, 30 GiB used on day 10 gives 3 GiB a day, which is 3%, so the
// threshold is raised to 5%; a week is 21 GiB, so warn_at is 21%. At 40% a day, the threshold is
// capped at 50% and warn_at at 90%.
Suggestion SuggestLimits(const swas::Reading& reading, std::time_t now) {
  const Month month = monthAround(now);
  // No package total, or a total of zero or less: a fixed 10 GiB threshold and no warn_at.
  if (!reading.total || *reading.total <= 0) {
    return Suggestion{.threshold = "10 GiB",
                      .why = {"No traffic package: a remainder of 0 never halts. The threshold below",
                              "counts once the plan has a package."}};
  }
  const int64_t total = *reading.total;
  // When the reading has no used figure, it is taken as total minus remaining.
  const int64_t used = reading.used.value_or(total - reading.remaining);
  // The pace is averaged over a day at least: on the 1st, an hour's traffic says little.
  const double perDay = static_cast<double>(used) / std::max(month.elapsedDays, 1.0);
  const auto percentFor = [total](double bytes) { return static_cast<int>(std::ceil(bytes * 100 / total)); };
  const int threshold = std::clamp(percentFor(perDay), 5, 50);
  // The lower bound is at most 60, since threshold is at most 50, so it never exceeds the upper
  // bound of 90.
  const int warnAt = std::clamp(percentFor(7 * perDay), std::max(20, threshold + 10), 90);
  Suggestion s{.threshold = std::to_string(threshold) + "%", .warnAt = std::to_string(warnAt) + "%"};
  s.why.push_back("The package: " + config::FormatBytes(total) + ", " + config::FormatBytes(used) + " used, " +
                  config::FormatBytes(reading.remaining) + " left; " + days(month.leftDays) +
                  " left in the month.");
  s.why.push_back("This month's pace: " + config::FormatBytes(static_cast<int64_t>(perDay)) + " a day.");
  s.why.push_back("Halt at " + s.threshold + " (" + config::FormatBytes(percentBytes(total, threshold)) +
                  "): the larger of 5% and a day's traffic at this pace.");
  s.why.push_back("Warn from " + s.warnAt + " (" + config::FormatBytes(percentBytes(total, warnAt)) +
                  "): the larger of 20% and a week's traffic at this pace.");
  // Compared in bytes, as the threshold percentage resolves against this total.
  if (reading.remaining <= percentBytes(total, threshold)) {
    s.why.push_back("What is left is at or below this threshold already: the next run halts this server.");
  }
  return s;
}

int RunInit(const Options& options, Env& env) {
  // Copied either from a test's InitIo or from one built on the process's own streams.
  const InitIo io = env.initIo != nullptr ? *env.initIo : processIo();
  const std::string path = options.configPath.value_or(kDefaultConfig);
  // Pointers to both options let one loop check each and name the flag that failed.
  for (const std::optional<std::string>* given : {&options.region, &options.instance}) {
    if (*given && !swas::PlainId(**given)) {
      return failed(env, std::string(given == &options.region ? "--region" : "--instance") +
                             ": not an id (letters, digits, '-', '_' and '.')");
    }
  }
  // The first check: a path that cannot be written ends the run before any key is asked for.
  if (Status s = checkTarget(path, options.force); !s.ok()) return failed(env, s.error().Text());
  Result<Keys> keys = accessKeys(path, env, io);
  if (!keys.ok()) return failed(env, keys.error().Text());

  // The account's recent calls, as the timer's runs left them: the search keeps to the same
  // budget. Only read: the state belongs to those runs.
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  // As for the runs: Env's directory, else one derived from $STATE_DIRECTORY.
  const std::string directory =
      !env.stateDirectory.empty() ? env.stateDirectory : fleet::StateDirectory(std::getenv("STATE_DIRECTORY"));
  fleet::LoadedState loaded = fleet::LoadState(directory, now, /*setAside=*/false);
  fleet::QuotaClock clock = fleet::SystemQuotaClock();
  // Waits of a second or more are announced, rounded up: 1500 ms shows as "2 s".
  clock.sleep = [&env, wait = clock.sleep](std::chrono::milliseconds ms) {
    if (ms >= std::chrono::seconds(1)) {
      progress(env, "waiting " + std::to_string((ms.count() + 999) / 1000) + " s for the service's call quota");
    }
    wait(ms);
  };
  // The per-minute budget is a default-constructed File's, not a value read from any file.
  const int64_t perMinute = config::File{}.apiCallsPerMinute;
  // The ledger is the one for this key id, and an empty one when the state could not be read.
  fleet::CallQuota quota(perMinute, loaded.readable ? loaded.state.calls[keys->keys.id] : fleet::CallLedger{},
                         std::move(clock));
  Caller caller{.env = env, .keys = keys->keys, .quota = quota};

  Result<swas::ListedInstance> chosen = findServer(options, env, io, caller);
  if (!chosen.ok()) return failed(env, chosen.error().Text());
  WriteWhole(env.out, "This server: " + describe(*chosen) + "\n");

  // Reading the package gets the same 120-second deadline as a run.
  client::DeadlineScope reading(std::chrono::steady_clock::now() + kRunTimeout);
  Result<swas::Reading> package = readPackage(caller, chosen->region, chosen->id);
  if (!package.ok()) return failed(env, "the package could not be read: " + package.error().Text());
  const Suggestion suggestion = SuggestLimits(*package, now);
  std::string shownWhy;
  for (const std::string& line : suggestion.why) shownWhy += "  " + line + "\n";
  WriteWhole(env.out, shownWhy);

  const std::string text = fileText(path, *chosen, *keys, suggestion, now);
  // What is written must load as every run will load it.
  if (Result<config::File> parsed = config::Parse(text, path); !parsed.ok()) {
    return failed(env, "the file made does not load, nothing written: " + parsed.error().Text());
  }
  // Checked again because the search can take minutes, during which the file may appear or the
  // directory change.
  if (Status s = checkTarget(path, options.force); !s.ok()) return failed(env, s.error().Text());
  // Mode 0600 because the file may hold the access key secret.
  if (Status s = ReplaceFile(path, text, 0600); !s.ok()) return failed(env, s.error().Text());
  if (!keys->written) {
    WriteWhole(env.out, "The temporary key is not written into the file: it would expire there. Give the "
                        "timer a lasting one, in the file or as systemd credentials.\n");
  }
  const std::string config = path == kDefaultConfig ? "" : " --config " + path;
  WriteWhole(env.out, "Wrote " + path + " (mode 600): threshold " + suggestion.threshold +
                          (suggestion.warnAt.empty() ? "" : ", warn_at " + suggestion.warnAt) +
                          "; change them there.\n\n$ traffic-guard --dry-run" + config + "\n");

  // A copy of env with initIo cleared; the dry run's status becomes --init's own.
  Env dryRun = env;
  dryRun.initIo = nullptr;
  const int status = Run({"--dry-run", "--config", path}, dryRun);
  WriteWhole(env.out, nextSteps(path, status));
  return status;
}

}  // namespace tg::cmd
