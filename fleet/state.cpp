#include "fleet/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.h"
#include "common/value.h"

namespace tg::fleet {
namespace {

constexpr char kFileName[] = "state.json";
constexpr int64_t kVersion = 1;

std::string systemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error fileError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + systemText(err));
}

Result<std::optional<std::string>> optionalText(const Map& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->second.IsAbsent()) return std::optional<std::string>();
  if (const std::string* s = it->second.As<std::string>()) return std::optional<std::string>(*s);
  return Error(std::string("\"") + key + "\" is not a text");
}

Result<State> parseInstances(const Map& instances) {
  State state;
  for (const auto& [key, value] : instances) {
    const Map* entry = value.As<Map>();
    if (entry == nullptr) return Error("entry \"" + key + "\" is not an object");
    InstanceState s;
    for (const auto& [field, _] : *entry) {
      if (field != "stopToken" && field != "stopped" && field != "warned" && field != "told" &&
          field != "errors") {
        return Error("entry \"" + key + "\" has an unknown key \"" + field + "\"");
      }
    }
    for (auto [name, slot] : {std::pair{"stopToken", &s.stopToken}, std::pair{"warned", &s.warned},
                              std::pair{"told", &s.told}}) {
      auto text = optionalText(*entry, name);
      if (!text.ok()) return Error("entry \"" + key + "\": " + text.error().Text());
      *slot = *text;
    }
    if (auto it = entry->find("stopped"); it != entry->end()) {
      const bool* b = it->second.As<bool>();
      if (b == nullptr) return Error("entry \"" + key + "\": \"stopped\" is not a boolean");
      s.stopped = *b;
    }
    if (auto it = entry->find("errors"); it != entry->end()) {
      const NumberText* n = it->second.As<NumberText>();
      Result<int64_t> count = n ? n->ToInt64() : Result<int64_t>(Error(""));
      if (!count.ok() || *count < 0) {
        return Error("entry \"" + key + "\": \"errors\" is not a count");
      }
      s.errors = *count;
    }
    if (s.stopped && !s.stopToken) {
      return Error("entry \"" + key + "\" is stopped without a token");
    }
    state.instances.emplace(key, std::move(s));
  }
  return state;
}

Status syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", directory, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fileError("fsync", directory, err);
  return Status::Ok();
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

std::string StateKey(std::string_view region, std::string_view instance) {
  return std::string(region) + "/" + std::string(instance);
}

std::string StateDirectory(const char* fromEnvironment) {
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    std::string dirs = fromEnvironment;
    return dirs.substr(0, dirs.find(':'));
  }
  return "/var/lib/traffic-guard";
}

Result<State> ParseState(std::string_view text) {
  Result<Value> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Map* top = parsed->As<Map>();
  if (top == nullptr) return Error("not a JSON object");
  auto version = top->find("version");
  const NumberText* v = version == top->end() ? nullptr : version->second.As<NumberText>();
  Result<int64_t> number = v ? v->ToInt64() : Result<int64_t>(Error(""));
  if (!number.ok() || *number != kVersion) return Error("unknown version");
  auto instances = top->find("instances");
  const Map* map = instances == top->end() ? nullptr : instances->second.As<Map>();
  if (map == nullptr) return Error("\"instances\" is missing or not an object");
  return parseInstances(*map);
}

std::string SerializeState(const State& state) {
  Map instances;
  for (const auto& [key, s] : state.instances) {
    if (s.Empty()) continue;
    Map entry;
    if (s.stopToken) entry["stopToken"] = *s.stopToken;
    if (s.stopped) entry["stopped"] = true;
    if (s.warned) entry["warned"] = *s.warned;
    if (s.told) entry["told"] = *s.told;
    if (s.errors != 0) entry["errors"] = s.errors;
    instances[key] = std::move(entry);
  }
  Map top{{"version", kVersion}, {"instances", std::move(instances)}};
  // Nothing here holds a stream, the one thing the writer refuses.
  return WriteJson(top).value() + "\n";
}

LoadedState LoadState(const std::string& directory, std::time_t now, bool setAside) {
  LoadedState loaded;
  const std::string path = directory + "/" + kFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return loaded;
    loaded.readable = false;
    loaded.warning = fileError("open", path, errno).Text();
    return loaded;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      loaded.readable = false;
      loaded.warning = fileError("read", path, errno).Text();
      ::close(fd);
      return loaded;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Result<State> parsed = ParseState(text);
  if (parsed.ok()) {
    loaded.state = std::move(parsed).value();
    return loaded;
  }
  std::string warning = "state file " + path + " is corrupt (" + parsed.error().Text() + ")";
  if (!setAside) {
    loaded.warning = warning + "; ignored for this dry run";
    return loaded;
  }
  char stamp[32];
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string aside = path + ".corrupt-" + stamp;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // Left in place, it would be overwritten; keep it and remember nothing this run.
    loaded.readable = false;
    loaded.warning = warning + "; " + fileError("rename", path, errno).Text();
    return loaded;
  }
  loaded.warning = warning + "; set aside as " + aside + ", starting afresh";
  return loaded;
}

Status SaveState(const std::string& directory, const State& state) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return fileError("mkdir", directory, errno);
  }
  const std::string path = directory + "/" + kFileName;
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileError("create", temporary, errno);
  Status written = writeAll(fd, SerializeState(state), temporary);
  if (written.ok() && ::fsync(fd) != 0) written = fileError("fsync", temporary, errno);
  if (::close(fd) != 0 && written.ok()) written = fileError("close", temporary, errno);
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = fileError("rename", temporary, errno);
  }
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  return syncDirectory(directory);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockOutcome LockState(const std::string& directory) {
  LockOutcome out;
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    out.problem = fileError("mkdir", directory, errno).Text();
    return out;
  }
  const std::string path = directory + "/state.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.problem = fileError("open", path, errno).Text();
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      out.busy = true;
      out.problem = "another run holds " + path;
    } else {
      out.problem = fileError("lock", path, err).Text();
    }
    return out;
  }
  out.lock.emplace(fd);
  return out;
}

}  // namespace tg::fleet
