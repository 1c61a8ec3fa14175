// What the fleet guard remembers between runs: the instances it stopped (and the token it
// stopped them with), the notices already sent for the current package, and how many runs
// in a row could not decide an instance. Kept small, in one JSON file written atomically.
//
//   LoadedState loaded = LoadState(StateDirectory(getenv("STATE_DIRECTORY")), now);
//   loaded.state.instances[StateKey("cn-hongkong", "i-1")].stopped = true;
//   Status s = SaveState(dir, loaded.state);
#pragma once

#include <ctime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tg::fleet {

struct InstanceState {
  // Set with the first stop attempt and kept until the instance is started again or its
  // package renews, so a stop that failed or timed out is retried with the same token and
  // the service carries it out once.
  std::optional<std::string> stopToken;
  bool stopped = false;  // the stop call succeeded
  std::optional<std::string> warned;  // package the warning was sent for
  std::optional<std::string> told;    // package the below-threshold notice was sent for
  int64_t errors = 0;                 // runs in a row without a decision

  bool Empty() const { return !stopToken && !warned && !told && errors == 0; }
};

struct State {
  std::map<std::string, InstanceState> instances;  // by StateKey
};

std::string StateKey(std::string_view region, std::string_view instance);

// $STATE_DIRECTORY as systemd sets it (the first of its colon-separated paths), else the
// unit's default.
std::string StateDirectory(const char* fromEnvironment);

// Strict: an unknown shape is an error, so a file from elsewhere is never half-trusted.
Result<State> ParseState(std::string_view text);
std::string SerializeState(const State& state);

struct LoadedState {
  State state;
  std::optional<std::string> warning;  // the file was set aside, or could not be read
  bool readable = true;  // false: the file exists but could not be read; do not overwrite it
};

// A missing file is a fresh start. A corrupt one is renamed to state.json.corrupt-<time>
// (unless setAside is false, as in a dry run) and the run starts fresh.
LoadedState LoadState(const std::string& directory, std::time_t now, bool setAside = true);

// Temporary file in the same directory, fsync, rename over state.json, fsync the directory;
// mode 600. Creates the directory (mode 700) when it is missing.
Status SaveState(const std::string& directory, const State& state);

// Held for a whole run that may act, so two runs (the timer's and one by hand) never stop
// the same instance with two tokens or overwrite each other's state. Released on destruction.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  StateLock(const StateLock&) = delete;
  ~StateLock();

 private:
  int fd_ = -1;
};

struct LockOutcome {
  std::optional<StateLock> lock;   // held
  bool busy = false;               // another run holds it
  std::optional<std::string> problem;  // why it could not be taken
};

// state.lock in the directory (created, mode 600, along with the directory if need be);
// never waits.
LockOutcome LockState(const std::string& directory);

}  // namespace tg::fleet
