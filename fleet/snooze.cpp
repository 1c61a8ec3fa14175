/*
 * Works out which instances a --snooze or --unsnooze target names, changes their snooze in the
 * state, and builds the lines and commands shown to the user. targetKeys resolves a target through
 * KnownInstances, which joins the instances the file lists with, for each [[region]], the ids of
 * its last listing in the state and the ids that already have entries there. Snooze and Unsnooze
 * edit those entries in place and do not save them. Every command they suggest passes the path and
 * id through shellWord, so it can be pasted into a POSIX shell.
 */
#include "fleet/snooze.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "config/duration.h"
#include "fleet/instance.h"
#include "fleet/notify.h"

namespace tg::fleet {
namespace {

// Quoted for a POSIX shell only when it has to be, so the usual path reads as typed.
std::string shellWord(const std::string& word) {
  // A word is plain when every character is a letter, a digit or one of /._-+,:=@%, none of which
  // a POSIX shell treats specially. An empty word is never plain, so it becomes '' rather than
  // vanishing from the command.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each ' closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The package the entry was last read with, as far as the state tells.
std::string knownPackage(const InstanceState& s) {
  // Tries the history's package first, then the told, warned and alreadyStopped notices, and
  // returns the first that is set and not empty; with none of them, the result is empty.
  for (const auto* p : {&s.history.package, s.told ? &*s.told : nullptr,
                        s.warned ? &*s.warned : nullptr, s.alreadyStopped ? &*s.alreadyStopped : nullptr}) {
    if (p != nullptr && !p->empty()) return *p;
  }
  return {};
}

// The known instances that `target` names: "all", or every region's instance of that id.
Result<std::vector<std::string>> targetKeys(const State& state, const config::File& file,
                                            const std::string& target) {
  // Keys are "region/id", so an id guarded in two regions yields two keys and both are snoozed.
  std::vector<std::string> keys;
  for (const auto& [region, id] : KnownInstances(file, state)) {
    if (target == "all" || id == target) keys.push_back(StateKey(region, id));
  }
  // With no match, "all" means nothing has been listed yet, while a single id may be mistyped or
  // not yet listed; each case gets its own advice.
  if (!keys.empty()) return keys;
  if (target == "all") {
    return Error("no instance of " + file.path + " is known yet: run traffic-guard --config " +
                 shellWord(file.path) + " once, so a region's instances are listed");
  }
  return Error(target + " is not an instance that " + file.path +
               " guards, nor in the last listing of a region with instances = \"all\": check "
               "the id, or run traffic-guard --config " + shellWord(file.path) +
               " once so the region is listed");
}

// Turns "eu-1/i-9" into "i-9 (eu-1)". It splits at the first slash, so any later slash stays part
// of the id.
std::string nameOf(const std::string& key) {
  const size_t slash = key.find('/');
  return key.substr(slash + 1) + " (" + key.substr(0, slash) + ")";
}

}  // namespace

std::string ListingKey(const config::File& file, const config::RegionEntry& region) {
  // region.account indexes file.accounts. An index past the end means no named account, and the
  // key is then the bare region name, which is what RegionKey gives for an empty account.
  const bool named = region.account < file.accounts.size();
  return RegionKey(region.name, named ? file.accounts[region.account].name : std::string());
}

bool Snoozed(const InstanceState& s) { return s.snoozedUntil != 0 || s.snoozedPackage.has_value(); }

std::string LocalTimeText(int64_t epochSeconds) {
  const std::time_t t = epochSeconds;
  std::tm local{};
  // localtime_r uses the process's time zone, and %Z appends that zone's abbreviation. 64 bytes
  // hold the whole text.
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local);
  return text;
}

std::string SnoozeEnd(const InstanceState& s) {
  // A snooze until renewal is named before a time limit, even when both are set.
  if (s.snoozedPackage) return "until the package renews";
  if (s.snoozedUntil != 0) return "until " + LocalTimeText(s.snoozedUntil);
  return {};
}

std::string SnoozeText(const InstanceState& s) { return Snoozed(s) ? "snoozed " + SnoozeEnd(s) : ""; }

std::string UnsnoozeCommand(const std::string& configPath, const std::string& id) {
  return "traffic-guard --config " + shellWord(configPath) + " --unsnooze " + shellWord(id);
}

std::string SnoozeCommand(const std::string& configPath, const std::string& id) {
  return "traffic-guard --config " + shellWord(configPath) + " --snooze " + shellWord(id);
}

std::string HaltAdvice(const std::string& configPath, const std::string& id) {
  return "started again by hand, this server halts at the next check while the package stays "
         "at or below the threshold; to keep it up until the package renews, log in and run "
         "before that check: " +
         SnoozeCommand(configPath, id);
}

std::string StartedByHandNote(const std::string& configPath, const std::string& id) {
  return "started again while the package is still at or below the threshold, so stopped again; "
         "to keep it up until the package renews: " +
         SnoozeCommand(configPath, id);
}

std::vector<std::pair<std::string, std::string>> KnownInstances(const config::File& file,
                                                                const State& state) {
  std::vector<std::pair<std::string, std::string>> known;
  std::set<std::string> seen;
  // seen keeps each instance once, at its first place: an instance the file lists is not repeated
  // when it turns up again in a listing or in the state. Ids equal to kRegionItself are skipped.
  auto add = [&](const std::string& region, const std::string& id) {
    if (id != kRegionItself && seen.insert(StateKey(region, id)).second) known.emplace_back(region, id);
  };
  for (const config::InstanceEntry& e : file.instances) add(e.region, e.id);
  for (const config::RegionEntry& r : file.regions) {
    // A std::set, so within a region the ids come out sorted and without repeats, whether they
    // came from the listing or from the state.
    std::set<std::string> ids;
    // The listing is looked up under ListingKey, which includes the account, while the state's
    // entries below are matched on the region name alone.
    if (auto cache = state.regions.find(ListingKey(file, r)); cache != state.regions.end()) {
      ids.insert(cache->second.ids.begin(), cache->second.ids.end());
    }
    const std::string prefix = r.name + "/";
    // instances is ordered, so the keys starting with "eu/" lie together from lower_bound on. The
    // slash keeps "eu-2/i-1" out of region "eu".
    for (auto it = state.instances.lower_bound(prefix);
         it != state.instances.end() && it->first.starts_with(prefix); ++it) {
      ids.insert(it->first.substr(prefix.size()));
    }
    for (const std::string& id : ids) add(r.name, id);
  }
  return known;
}

Result<std::vector<std::string>> Snooze(State& state, const config::File& file,
                                        const std::string& target,
                                        std::optional<int64_t> length, int64_t now) {
  Result<std::vector<std::string>> keys = targetKeys(state, file, target);
  if (!keys.ok()) return keys.error();
  std::vector<std::string> said;
  for (const std::string& key : *keys) {
    InstanceState& s = state.instances[key];
    if (s.lastSeen == 0) Checked(s, now);
    // With a length, the snooze ends at now plus that many seconds: now 1000 and "6h" give 1000 +
    // 21600 = 22600. Without one, it waits on the package knownPackage finds.
    if (length) {
      SnoozeFor(s, now + *length);
    } else {
      SnoozeUntilRenewal(s, knownPackage(s));
    }
    said.push_back(nameOf(key) + ": " + SnoozeText(s));
  }
  // The hint repeats the target as given, so a snooze of "all" is ended with --unsnooze all.
  said.push_back("to end it: " + UnsnoozeCommand(file.path, target));
  return said;
}

Result<std::vector<std::string>> Unsnooze(State& state, const config::File& file,
                                          const std::string& target) {
  Result<std::vector<std::string>> keys = targetKeys(state, file, target);
  if (!keys.ok()) return keys.error();
  std::vector<std::string> said;
  for (const std::string& key : *keys) {
    auto it = state.instances.find(key);
    // An unknown key counts as not snoozed, and Unsnooze never creates an entry.
    if (it == state.instances.end() || !Snoozed(it->second)) {
      // "all" speaks only of what it changed.
      if (target != "all") said.push_back(nameOf(key) + ": not snoozed");
      continue;
    }
    EndSnooze(it->second);
    said.push_back(nameOf(key) + ": snooze ended; guarded again from the next run");
  }
  // Reached with "all" when none was snoozed, since "all" stays silent about unchanged instances.
  if (said.empty()) said.push_back("no instance was snoozed");
  return said;
}

Result<std::optional<int64_t>> ParseSnoozeLength(const std::string& text) {
  // "renewal" gives an empty optional, which Snooze takes to mean until the package renews.
  if (text == "renewal") return std::optional<int64_t>();
  Result<std::chrono::seconds> d = config::ParseDuration(text);
  // Zero and negative durations are refused, so "0s" is an error, while "1h30min" gives 5400
  // seconds.
  if (!d.ok() || d->count() <= 0) {
    return Error("snooze length \"" + text + "\": must be \"renewal\" or a duration such as "
                 "\"6h\", \"2d\" or \"1h30min\"");
  }
  return std::optional<int64_t>(d->count());
}

}  // namespace tg::fleet
