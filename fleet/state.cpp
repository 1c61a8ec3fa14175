/*
 * Reads, checks, writes and locks state.json and its lock file, in a state directory that must
 * belong to root or the running user and must not be writable by group or others. LoadState opens
 * the directory and then the file without following links or blocking, and parses the text through
 * parseState: the version first, then the instances through shared field tables, then the optional
 * regions, calls, throttledRuns and counters. A corrupt file is renamed aside, while one from a
 * newer version is left untouched and the load is marked unreadable. SerializeState writes the
 * same tables back and omits empty values; SaveState hands the text to ReplaceFile. LockState
 * takes an exclusive flock and only then removes stale temporaries, and PruneState forgets entries
 * by age and by count.
 */
#include "fleet/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "common/value.h"

namespace tg::fleet {
namespace {

constexpr char kFileName[] = "state.json";
// How ReplaceFile names its temporaries beside state.json.
constexpr char kTemporaryPrefix[] = "state.json.tmp-";
// 2 added the batch tokens, the readings, the listings and the call ledger; 3 the readings'
// history, snoozes, the last action and the counters, which a version 2 reader would take
// for corruption and set aside, stop tokens and all.
// 4 the lockdown's record of the firewall rules it closed, which a version 3 reader would set
// aside, and those rules would never be opened again.
constexpr int64_t kVersion = 4;
// A save takes well under a second; a temporary file this old was left by a run that died.
constexpr std::time_t kStaleTemporarySeconds = 300;

Error fileError(const std::string& what, const std::string& path, int err) {
  // The state directory is root's, as the unit makes it: the fix is plain.
  const bool asRoot = (err == EACCES || err == EPERM) && ::geteuid() != 0;
  return Error(what + " " + path + ": " + SystemErrorText(err) + (asRoot ? "; run traffic-guard as root (sudo)" : ""));
}

// A missing key, or a value that IsAbsent, reads as no text. Any other kind is an error, so a
// number in a text field makes the whole entry corrupt.
Result<std::optional<std::string>> optionalText(const Map& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->second.IsAbsent()) return std::optional<std::string>();
  if (const std::string* s = it->second.As<std::string>()) return std::optional<std::string>(*s);
  return Error(std::string("\"") + key + "\" is not a text");
}

// Every field of an entry, by kind: the one list the reader and the writer share.
struct TextField {
  const char* name;
  std::optional<std::string> InstanceState::*slot;
};
// Each table pairs a JSON key with a pointer to a member, and parseEntry, serializeEntry and
// knownField all loop over these same lists. A member missing from the tables is neither read nor
// written, and its key in a file fails the entry as unknown.
constexpr TextField kTextFields[] = {{"stopToken", &InstanceState::stopToken},
                                     {"startToken", &InstanceState::startToken},
                                     {"warned", &InstanceState::warned},
                                     {"told", &InstanceState::told},
                                     {"alreadyStopped", &InstanceState::alreadyStopped},
                                     {"snoozedPackage", &InstanceState::snoozedPackage},
                                     {"lastAction", &InstanceState::lastAction}};
struct FlagField {
  const char* name;
  bool InstanceState::*slot;
};
constexpr FlagField kFlagFields[] = {{"stopped", &InstanceState::stopped},
                                     {"confirmed", &InstanceState::confirmed},
                                     {"stopOwed", &InstanceState::stopOwed},
                                     {"startOwed", &InstanceState::startOwed},
                                     {"warnOwed", &InstanceState::warnOwed},
                                     {"toldOwed", &InstanceState::toldOwed},
                                     {"alreadyStoppedOwed", &InstanceState::alreadyStoppedOwed}};
struct CountField {
  const char* name;
  int64_t InstanceState::*slot;
};
// Written only when not zero, so a zero and a missing key read back the same.
constexpr CountField kCountFields[] = {{"errors", &InstanceState::errors},
                                       {"lastSeen", &InstanceState::lastSeen},
                                       {"stopAt", &InstanceState::stopAt},
                                       {"startAt", &InstanceState::startAt},
                                       {"readAt", &InstanceState::readAt},
                                       {"snoozedUntil", &InstanceState::snoozedUntil},
                                       {"lastActionAt", &InstanceState::lastActionAt}};
struct AmountField {
  const char* name;
  std::optional<int64_t> InstanceState::*slot;
};
// Optional, unlike the counts: a present 0 is written and read back as 0, not as absent.
constexpr AmountField kAmountFields[] = {{"lastRemaining", &InstanceState::lastRemaining},
                                         {"lastTotal", &InstanceState::lastTotal},
                                         {"earlyStopLeft", &InstanceState::earlyStopLeft}};

// Only says whether a key is allowed at all; history, lockdown and counter are handled before it
// is asked.
bool knownField(const std::string& name) {
  auto is = [&name](const auto& fields) {
    return std::any_of(std::begin(fields), std::end(fields),
                       [&name](const auto& f) { return name == f.name; });
  };
  return is(kTextFields) || is(kFlagFields) || is(kCountFields) || is(kAmountFields);
}

// WholeNumber gives nothing for a value that is not a whole number; -1 is also refused, as "... is
// not a count".
Result<int64_t> count(const Value& value, const std::string& what) {
  std::optional<int64_t> n = WholeNumber(value);
  if (!n || *n < 0) return Error(what + " is not a count");
  return *n;
}

// {"package": "...", "samples": [[at, used, total], ...]}; anything else reads as no history.
History parseHistory(const Value& value) {
  History h;
  const Map* m = value.As<Map>();
  if (m == nullptr) return h;
  auto package = m->find("package");
  auto samples = m->find("samples");
  if (package == m->end() || samples == m->end() || !package->second.Is<std::string>()) return h;
  const List* list = samples->second.As<List>();
  if (list == nullptr) return h;
  std::vector<Sample> read;
  for (const Value& v : *list) {
    const List* triple = v.As<List>();
    if (triple == nullptr || triple->size() != 3) return h;
    std::optional<int64_t> at = WholeNumber((*triple)[0]), used = WholeNumber((*triple)[1]),
                           total = WholeNumber((*triple)[2]);
    if (!at || !used || !total || *used < 0 || *total < 0) return h;
    if (!read.empty() && (*at <= read.back().at || *used < read.back().used)) return h;
    read.push_back({*at, *used, *total});
  }
  // Checked after the loop, so a list over kMaxSamples is read in full and then dropped whole.
  if (read.size() > kMaxSamples) return h;
  h.package = *package->second.As<std::string>();
  h.samples = std::move(read);
  return h;
}

Value serializeHistory(const History& h) {
  List samples;
  for (const Sample& s : h.samples) samples.push_back(List{s.at, s.used, s.total});
  return Map{{"package", h.package}, {"samples", std::move(samples)}};
}

// A first pass over the entry's own keys rejects unknown ones and reads the nested objects; the
// table fields are then read by name. A bad lockdown fails the entry, unlike a bad history.
Result<InstanceState> parseEntry(const Map& entry) {
  InstanceState s;
  for (const auto& [field, value] : entry) {
    if (field == "history") {
      s.history = parseHistory(value);
    } else if (field == "lockdown") {
      Result<Lockdown> record = LockdownFromJson(value);
      if (!record.ok()) return record.error();
      s.lockdown = std::move(*record);
    } else if (field == "counter") {
      s.counter = ParseCounter(value);
    } else if (!knownField(field)) {
      return Error("has an unknown key \"" + field + "\"");
    }
  }
  for (const TextField& f : kTextFields) {
    auto text = optionalText(entry, f.name);
    if (!text.ok()) return text.error();
    s.*f.slot = *text;
  }
  for (const FlagField& f : kFlagFields) {
    auto it = entry.find(f.name);
    if (it == entry.end()) continue;
    const bool* b = it->second.As<bool>();
    if (b == nullptr) return Error(std::string("\"") + f.name + "\" is not a boolean");
    s.*f.slot = *b;
  }
  // Counts and amounts are both whole numbers, never negative.
  auto readCounts = [&entry, &s](const auto& fields) -> Status {
    for (const auto& f : fields) {
      auto it = entry.find(f.name);
      if (it == entry.end()) continue;
      Result<int64_t> n = count(it->second, std::string("\"") + f.name + "\"");
      if (!n.ok()) return n.error();
      s.*f.slot = *n;
    }
    return Status::Ok();
  };
  if (Status counts = readCounts(kCountFields); !counts.ok()) return counts.error();
  if (Status amounts = readCounts(kAmountFields); !amounts.ok()) return amounts.error();
  // A stopped entry must keep its stop token; an entry marked stopped without one is treated as
  // corrupt.
  if (s.stopped && !s.stopToken) return Error("is stopped without a token");
  return s;
}

// False flags, zero counts and unset options are left out, and parseEntry reads each missing key
// as that same default, so an entry survives the round trip.
Map serializeEntry(const InstanceState& s) {
  Map entry;
  for (const TextField& f : kTextFields) {
    if (s.*f.slot) entry[f.name] = *(s.*f.slot);
  }
  for (const FlagField& f : kFlagFields) {
    if (s.*f.slot) entry[f.name] = true;
  }
  for (const CountField& f : kCountFields) {
    if (s.*f.slot != 0) entry[f.name] = int64_t{s.*f.slot};
  }
  for (const AmountField& f : kAmountFields) {
    if (s.*f.slot) entry[f.name] = *(s.*f.slot);
  }
  if (!s.history.samples.empty()) entry["history"] = serializeHistory(s.history);
  if (s.lockdown) entry["lockdown"] = LockdownToJson(*s.lockdown);
  if (!s.counter.samples.empty() || s.counter.problem) entry["counter"] = SerializeCounter(s.counter);
  return entry;
}

// One bad entry fails the whole file, and LoadState then sets the file aside. The error names the
// entry's key.
Result<State> parseInstances(const Map& instances) {
  State state;
  for (const auto& [key, value] : instances) {
    const Map* entry = value.As<Map>();
    if (entry == nullptr) return Error("entry \"" + key + "\" is not an object");
    Result<InstanceState> s = parseEntry(*entry);
    if (!s.ok()) return Error("entry \"" + key + "\" " + s.error().Text());
    state.instances.emplace(key, std::move(*s));
  }
  return state;
}

Result<std::vector<int64_t>> counts(const Value& value, const std::string& what) {
  const List* list = value.As<List>();
  if (list == nullptr) return Error(what + " is not a list");
  std::vector<int64_t> out;
  for (const Value& v : *list) {
    Result<int64_t> n = count(v, what);
    if (!n.ok()) return n.error();
    out.push_back(*n);
  }
  return out;
}

// ids and listing must be lists of texts, and listedAt and listingPage must be counts. configStamp
// and deferred are taken only when they have the right kind; otherwise they fall through to the
// error, as any other key does.
Status parseRegions(const Map& regions, State& state) {
  for (const auto& [name, value] : regions) {
    const Map* m = value.As<Map>();
    if (m == nullptr) return Error("region \"" + name + "\" is not an object");
    RegionCache cache;
    for (const auto& [field, v] : *m) {
      if (field == "ids" || field == "listing") {
        const List* ids = v.As<List>();
        if (ids == nullptr) return Error("region \"" + name + "\": \"" + field + "\" is not a list");
        for (const Value& id : *ids) {
          const std::string* text = id.As<std::string>();
          if (text == nullptr) return Error("region \"" + name + "\": an id is not a text");
          (field == "ids" ? cache.ids : cache.listing).push_back(*text);
        }
      } else if (field == "listedAt") {
        Result<int64_t> n = count(v, "region \"" + name + "\": \"listedAt\"");
        if (!n.ok()) return n.error();
        cache.listedAt = *n;
      } else if (field == "listingPage") {
        Result<int64_t> n = count(v, "region \"" + name + "\": \"listingPage\"");
        if (!n.ok()) return n.error();
        cache.listingPage = *n;
      } else if (field == "configStamp" && v.Is<std::string>()) {
        cache.configStamp = *v.As<std::string>();
      } else if (field == "deferred" && v.Is<bool>()) {
        cache.deferred = *v.As<bool>();
      } else {
        return Error("region \"" + name + "\" has an unknown or malformed key \"" + field + "\"");
      }
    }
    state.regions[name] = std::move(cache);
  }
  return Status::Ok();
}

// account → action → list of counts. A list that is not a list, or a negative entry in it, fails
// the file.
Status parseCalls(const Map& calls, State& state) {
  for (const auto& [account, value] : calls) {
    const Map* actions = value.As<Map>();
    if (actions == nullptr) return Error("calls of \"" + account + "\" are not an object");
    for (const auto& [action, times] : *actions) {
      Result<std::vector<int64_t>> list = counts(times, "calls of \"" + action + "\"");
      if (!list.ok()) return list.error();
      state.calls[account][action] = std::move(*list);
    }
  }
  return Status::Ok();
}

Status parseThrottled(const Map& throttled, State& state) {
  for (const auto& [action, value] : throttled) {
    Result<int64_t> n = count(value, "\"throttledRuns\"");
    if (!n.ok()) return n.error();
    state.throttledRuns[action] = *n;
  }
  return Status::Ok();
}

// {"actions": {"stop": 3, ...}, "failures": {...}}
Status parseCounters(const Map& counters, State& state) {
  for (const auto& [name, value] : counters) {
    const Map* byKind = value.As<Map>();
    // Only "actions" and "failures" are known. slot selects the map to fill, and any other name is
    // an error.
    auto* slot = name == "actions" ? &state.actions : name == "failures" ? &state.failures : nullptr;
    if (byKind == nullptr || slot == nullptr) return Error("counters: unknown or malformed \"" + name + "\"");
    for (const auto& [kind, n] : *byKind) {
      Result<int64_t> c = count(n, "counter \"" + kind + "\"");
      if (!c.ok()) return c.error();
      (*slot)[kind] = *c;
    }
  }
  return Status::Ok();
}

// Everything beside the instances arrived with version 2; each part is optional.
Status parseRest(const Map& top, State& state) {
  // Every top-level key except version and instances must be an object of a known kind, so an
  // unknown key fails the file.
  for (const auto& [key, value] : top) {
    if (key == "version" || key == "instances") continue;
    const Map* m = value.As<Map>();
    if (m == nullptr) return Error("\"" + key + "\" is not an object");
    Status s = key == "regions"         ? parseRegions(*m, state)
               : key == "calls"         ? parseCalls(*m, state)
               : key == "throttledRuns" ? parseThrottled(*m, state)
               : key == "counters"      ? parseCounters(*m, state)
                                        : Status(Error("unknown key \"" + key + "\""));
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

using Descriptor = FileDescriptor;

// The mode's permission bits, setuid and sticky included, as four octal digits: 040755 gives
// "0755". Eight bytes hold them and the terminator.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What the state tells decides which instances are stopped and started, so the directory
// is held to the rule the configuration file is: only root or the user running the tool
// may change what is in it.
Status checkDirectory(int fd, const std::string& directory) {
  // fstat on the descriptor already open, so the directory checked is the one that will be used,
  // even if the path is swapped afterwards.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fileError("stat", directory, errno);
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Error("state directory " + directory + ": owned by uid " + std::to_string(st.st_uid) +
                 ", not by root or the user running traffic-guard (uid " + std::to_string(euid) +
                 "); its owner could change which instances are stopped and started: run chown " +
                 (euid == 0 ? std::string("root") : std::to_string(euid)) + " " + directory);
  }
  // 022 is the group and other write bits: 0775 fails, 0755 and 0700 pass.
  if ((st.st_mode & 022) != 0) {
    return Error("state directory " + directory + ": permissions " + modeText(st.st_mode) +
                 " let other users change which instances are stopped and started: run chmod "
                 "700 " + directory);
  }
  return Status::Ok();
}

// The directory, opened and checked; fd stays -1 when it does not exist.
Status openDirectory(const std::string& directory, Descriptor& out) {
  // A missing directory leaves fd at -1 and returns Ok; LoadState then treats this as an empty
  // state.
  out.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0) {
    if (errno == ENOENT) return Status::Ok();
    return fileError("open", directory, errno);
  }
  return checkDirectory(out.fd, directory);
}

Status makeDirectory(const std::string& directory, Descriptor& out) {
  // mkdir asks for 0700, which the umask can only narrow. An existing directory is accepted and
  // then checked like any other opened one.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return fileError("mkdir", directory, errno);
  }
  if (Status s = openDirectory(directory, out); !s.ok()) return s;
  // Gone again between mkdir and open; reported as missing.
  if (out.fd < 0) return fileError("open", directory, ENOENT);
  return Status::Ok();
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Opens name in the directory without ever waiting (a FIFO would block the open, and the
// whole run with the lock held) and without following a link; what names the file in the
// message when it is not a regular file. Ok with fd -1: there is no such file.
Status openRegular(int dir, const char* name, const std::string& path, const char* what,
                   int flags, Descriptor& out) {
  // 0600 is used only when flags include O_CREAT, as they do for the lock file.
  out.fd = ::openat(dir, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0600);
  struct stat st {};
  if (out.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Status::Ok();
    // O_NOFOLLOW reports a link as a loop; name it for what it is.
    if (err != ELOOP || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fileError("open", path, err);
    }
  } else if (::fstat(out.fd, &st) != 0) {
    return fileError("stat", path, errno);
  }
  // After the ELOOP branch fd is -1 and st holds the link's own mode, so the message says "a
  // symbolic link".
  if (out.fd >= 0 && S_ISREG(st.st_mode)) return Status::Ok();
  return Error(std::string(what) + " " + path + " is " + kindOf(st.st_mode) +
               ", not a regular file; it is left as it is: remove it or move it away");
}

Status readAll(int fd, const std::string& path, std::string& text) {
  char buf[8192];
  for (;;) {
    // Interrupted reads are retried, and a read of 0 bytes marks the end of the file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", path, errno);
    if (n == 0) return Status::Ok();
    text.append(buf, static_cast<size_t>(n));
  }
}

// Temporary files of saves that never finished; best effort, as nothing depends on it.
void removeStaleTemporaries(int dir) {
  // fdopendir takes the descriptor it is given and closedir closes it, so a dup keeps dir open for
  // the caller.
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(entries)) {
    if (std::strncmp(e->d_name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) != 0) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // Age comes from the file's mtime: a file older than 300 seconds is removed. Directories and
    // entries that cannot be statted are skipped.
    if (now - st.st_mtime > kStaleTemporarySeconds) stale.emplace_back(e->d_name);
  }
  ::closedir(entries);
  // Unlinked only after the listing is closed, so readdir never walks a directory that is
  // changing; failures are ignored.
  for (const std::string& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// Why text cannot be used: corrupt, or newer than this version (newer is then set).
Result<State> parseState(std::string_view text, bool& newer) {
  newer = false;
  Result<Value> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Map* top = parsed->As<Map>();
  if (top == nullptr) return Error("not a JSON object");
  // Files from before the version was written are version 1.
  if (auto version = top->find("version"); version != top->end()) {
    const NumberText* v = version->second.As<NumberText>();
    // A version that is not a number gets an empty error only so it falls into "unknown version"
    // below.
    Result<int64_t> number = v ? v->ToInt64() : Result<int64_t>(Error(""));
    if (!number.ok() || *number < 1) return Error("unknown version");
    // Version 5 against kVersion 4 sets newer, so LoadState leaves the file alone instead of
    // setting it aside.
    if (*number > kVersion) {
      newer = true;
      return Error("written by a newer version of traffic-guard (file version " +
                   std::to_string(*number) + "; this one reads up to " + std::to_string(kVersion) +
                   ")");
    }
  }
  auto instances = top->find("instances");
  const Map* map = instances == top->end() ? nullptr : instances->second.As<Map>();
  if (map == nullptr) return Error("\"instances\" is missing or not an object");
  Result<State> state = parseInstances(*map);
  if (!state.ok()) return state;
  if (Status rest = parseRest(*top, *state); !rest.ok()) return rest.error();
  return state;
}

// A corrupt file is renamed out of the way, with the time in its name, and the run starts
// afresh; in a dry run it is only ignored.
void setAsideCorrupt(LoadedState& loaded, const std::string& path, const std::string& why,
                     std::time_t now, bool setAside) {
  std::string warning = "state file " + path + " is corrupt (" + why + ")";
  if (!setAside) {
    loaded.warning = warning + "; ignored for this dry run";
    return;
  }
  char stamp[32];
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The UTC stamp has the form YYYYMMDDTHHMMSSZ, so each set-aside file gets its own name down to
  // the second.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string aside = path + ".corrupt-" + stamp;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // Left in place, it would be overwritten; keep it and remember nothing this run.
    loaded.readable = false;
    loaded.warning = warning + "; " + fileError("rename", path, errno).Text();
    return;
  }
  loaded.warning = warning + "; set aside as " + aside + ", starting afresh";
}

}  // namespace

// "eu" and "i-1" give "eu/i-1"; KnownInstances and the snooze code rely on this slash.
std::string StateKey(std::string_view region, std::string_view instance) {
  return std::string(region) + "/" + std::string(instance);
}

std::string RegionKey(std::string_view region, std::string_view account) {
  // "eu" with account "main" gives "eu@main"; with no account, just "eu".
  return account.empty() ? std::string(region) : std::string(region) + "@" + std::string(account);
}

bool RunInProgress(const std::string& directory) {
  const std::string path = directory + "/" + kLockFileName;
  // A missing lock file, or any open error, reads as no run in progress.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A shared, non-blocking lock fails with EWOULDBLOCK only while some run holds the exclusive
  // one. If it is taken, close releases it at once.
  const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

std::string StateDirectory(const char* fromEnvironment) {
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    std::string dirs = fromEnvironment;
    // The first entry of a colon-separated list: "/a:/b" gives "/a". A null or empty value gives
    // the default.
    return dirs.substr(0, dirs.find(':'));
  }
  return "/var/lib/traffic-guard";
}

Result<State> ParseState(std::string_view text) {
  bool newer = false;
  // Drops the newer flag; a newer file still comes back as an error.
  return parseState(text, newer);
}

std::string SerializeState(const State& state) {
  Map instances;
  for (const auto& [key, s] : state.instances) {
    // Empty entries are not written, so they vanish at the next load.
    if (!s.Empty()) instances[key] = serializeEntry(s);
  }
  Map regions;
  for (const auto& [name, cache] : state.regions) {
    Map entry{{"ids", List(cache.ids.begin(), cache.ids.end())},
              {"configStamp", cache.configStamp},
              {"deferred", cache.deferred}};
    if (cache.listedAt) entry["listedAt"] = *cache.listedAt;
    // The partial listing and its page are kept only while a listing is under way, that is, while
    // listingPage is above 0.
    if (cache.listingPage > 0) {
      entry["listing"] = List(cache.listing.begin(), cache.listing.end());
      entry["listingPage"] = cache.listingPage;
    }
    regions[name] = std::move(entry);
  }
  Map calls;
  for (const auto& [account, actions] : state.calls) {
    Map byAction;
    for (const auto& [action, times] : actions) {
      if (!times.empty()) byAction[action] = List(times.begin(), times.end());
    }
    if (!byAction.empty()) calls[account] = std::move(byAction);
  }
  Map throttled;
  for (const auto& [action, runs] : state.throttledRuns) {
    if (runs != 0) throttled[action] = runs;
  }
  Map top{{"version", kVersion}, {"instances", std::move(instances)}, {"regions", std::move(regions)},
          {"calls", std::move(calls)}, {"throttledRuns", std::move(throttled)}};
  if (!state.actions.empty() || !state.failures.empty()) {
    top["counters"] = Map{{"actions", Map(state.actions.begin(), state.actions.end())},
                          {"failures", Map(state.failures.begin(), state.failures.end())}};
  }
  // Nothing here holds a stream, the one thing the writer refuses.
  return WriteJson(top).value() + "\n";
}

void PruneState(State& state, std::time_t now) {
  // An entry with lastSeen 0 is stamped now first, so a new entry is never dropped as ancient.
  for (auto it = state.instances.begin(); it != state.instances.end();) {
    InstanceState& s = it->second;
    if (s.lastSeen == 0) s.lastSeen = now;
    if (s.lastSeen < now - kForgetAfterSeconds) {
      it = state.instances.erase(it);
    } else {
      ++it;
    }
  }
  if (state.instances.size() <= kMaxStateEntries) return;
  std::vector<std::pair<std::time_t, std::string>> byAge;
  byAge.reserve(state.instances.size());
  for (const auto& [key, s] : state.instances) byAge.emplace_back(s.lastSeen, key);
  const size_t extra = byAge.size() - kMaxStateEntries;
  // nth_element puts the extra entries with the smallest (lastSeen, key) pairs first, so the
  // oldest go and ties fall by key. With 105 entries and a limit of 100, the 5 oldest are erased.
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(extra), byAge.end());
  for (size_t i = 0; i < extra; ++i) state.instances.erase(byAge[i].second);
}

LoadedState LoadState(const std::string& directory, std::time_t now, bool setAside) {
  LoadedState loaded;
  const std::string path = directory + "/" + kFileName;
  // Marks the load unreadable with the reason as its warning; this is how the caller learns that
  // nothing may be remembered this run.
  auto unusable = [&loaded](const Error& why) {
    loaded.readable = false;
    loaded.warning = why.Text();
    return loaded;
  };
  Descriptor dir;
  if (Status s = openDirectory(directory, dir); !s.ok()) return unusable(s.error());
  // No directory and no file both give an empty state that is still readable: a first run.
  if (dir.fd < 0) return loaded;
  Descriptor file;
  if (Status s = openRegular(dir.fd, kFileName, path, "state file", O_RDONLY, file); !s.ok()) {
    return unusable(s.error());
  }
  if (file.fd < 0) return loaded;
  std::string text;
  if (Status s = readAll(file.fd, path, text); !s.ok()) return unusable(s.error());

  bool newer = false;
  Result<State> parsed = parseState(text, newer);
  if (newer) {
    return unusable(Error("state file " + path + " was " + parsed.error().Text() +
                          "; it is left untouched and nothing is remembered this run: run the "
                          "newer traffic-guard"));
  }
  if (!parsed.ok()) {
    setAsideCorrupt(loaded, path, parsed.error().Text(), now, setAside);
    return loaded;
  }
  loaded.state = std::move(parsed).value();
  for (auto& [key, s] : loaded.state.instances) {
    // Read entries without lastSeen are stamped now, as PruneState would do.
    if (s.lastSeen == 0) s.lastSeen = now;
  }
  return loaded;
}

Status SaveState(const std::string& directory, const State& state) {
  Descriptor dir;
  if (Status s = makeDirectory(directory, dir); !s.ok()) return s;
  // makeDirectory creates and checks the directory first; the file is then replaced whole with
  // mode 0600.
  return ReplaceFile(directory + "/" + kFileName, SerializeState(state), 0600);
}

StateLock::~StateLock() {
  // Closing the descriptor also releases the flock taken in LockState.
  if (fd_ >= 0) ::close(fd_);
}

LockOutcome LockState(const std::string& directory) {
  LockOutcome out;
  Descriptor dir;
  if (Status s = makeDirectory(directory, dir); !s.ok()) {
    out.problem = s.error().Text();
    return out;
  }
  const std::string path = directory + "/" + kLockFileName;
  Descriptor file;
  if (Status s = openRegular(dir.fd, kLockFileName, path, "lock file", O_RDWR | O_CREAT, file); !s.ok()) {
    out.problem = s.error().Text();
    return out;
  }
  // Non-blocking, so a second run fails at once with busy set instead of waiting for the first.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      out.busy = true;
      out.problem = "another run holds " + path;
    } else {
      out.problem = fileError("lock", path, err).Text();
    }
    return out;
  }
  // Stale temporaries are removed only while the lock is held.
  removeStaleTemporaries(dir.fd);
  // std::exchange leaves file holding -1, so the descriptor now belongs to the lock alone and
  // stays open, and locked, until the StateLock is destroyed.
  out.lock.emplace(std::exchange(file.fd, -1));
  return out;
}

}  // namespace tg::fleet
