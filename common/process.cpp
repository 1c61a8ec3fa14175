#include "common/process.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#include "common/text.h"

extern char** environ;

namespace tg {
namespace {

// A fixed table rather than strsignal: the words must not change with the C library's
// version, and the halt program's failure texts are read by operators' log filters.
std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap",
      "aborted", "bus error", "floating point exception", "killed", "user defined signal 1",
      "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock",
      "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
      "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition",
      "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
      "profiling timer expired", "window changed", "I/O possible", "power failure",
      "bad system call"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string reason(int err) { return ToLowerAscii(std::strerror(err)); }

Error spawnFailure(const std::string& program, int err) {
  return Error("fork/exec " + program + ": " + reason(err));
}

Error timedOut(const std::string& program, std::chrono::milliseconds limit) {
  return Error(program + ": timed out after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               "s, killed");
}

// How a reaped child ended, in the shared words.
Status ending(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::Ok();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("exit status " + std::to_string(status));
}

// An output descriptor the child could not write to without dying or blocking: closed, or
// a pipe or socket whose reader has gone.
bool unusableOutput(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return true;
  pollfd p{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Owns the spawn settings so every return path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void planStream(posix_spawn_file_actions_t* actions, int fd, StreamPlan plan) {
  const int mode = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
  switch (plan) {
    case StreamPlan::kInherit:
      return;
    case StreamPlan::kNullDeviceIfUnusable:
      if (!unusableOutput(fd)) return;
      [[fallthrough]];
    case StreamPlan::kNullDevice:
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", mode, 0);
      return;
    case StreamPlan::kOntoStandardError:
      posix_spawn_file_actions_adddup2(actions, STDERR_FILENO, fd);
      return;
  }
}

void planSpawn(SpawnSetup& spawn, const ProcessOptions& o) {
  // Standard error first, so standard output can follow it wherever it went.
  planStream(&spawn.actions, STDIN_FILENO, o.standardInput);
  planStream(&spawn.actions, STDERR_FILENO, o.standardError);
  planStream(&spawn.actions, STDOUT_FILENO, o.standardOutput);
  // Nothing of ours beyond the three streams: pooled connections, the trust store...
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  // We ignore SIGPIPE for ourselves; the child starts with the usual disposition.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (o.ownProcessGroup) {
    posix_spawnattr_setpgroup(&spawn.attr, 0);  // 0: a new group led by the child
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&spawn.attr, flags);
}

bool keepsOurEnvironment(const ProcessOptions& o) {
  return o.extraEnvironment.empty() && !o.inheritOnly;
}

// The entries of the child's environment when it is not ours unchanged.
std::vector<std::string> childEnvironment(const ProcessOptions& o) {
  std::vector<std::string> entries;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    const std::string_view entry(*v);
    if (o.inheritOnly) {
      const std::string_view name = entry.substr(0, entry.find('='));
      if (std::find(o.inheritOnly->begin(), o.inheritOnly->end(), name) == o.inheritOnly->end()) continue;
    }
    entries.emplace_back(entry);
  }
  entries.insert(entries.end(), o.extraEnvironment.begin(), o.extraEnvironment.end());
  return entries;
}

// Null-terminated pointers into `strings`, as exec wants them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Status waitWithoutLimit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + reason(errno));
  }
  return ending(status);
}

Status waitWithin(pid_t pid, const ProcessOptions& o) {
  const auto deadline = std::chrono::steady_clock::now() + *o.limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ending(status);
    if (done < 0 && errno != EINTR) return Error("wait: " + reason(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (o.ownProcessGroup) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return timedOut(o.program, *o.limit);
}

}  // namespace

Status RunProcess(const ProcessOptions& o) {
  // Everything is built before the spawn: strings and pointers live until it returns.
  std::vector<std::string> argStrings{o.program};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv = pointers(argStrings);
  const bool ours = keepsOurEnvironment(o);
  std::vector<std::string> envStrings = ours ? std::vector<std::string>() : childEnvironment(o);
  std::vector<char*> envp = pointers(envStrings);

  SpawnSetup spawn;
  planSpawn(spawn, o);
  pid_t pid = 0;
  // posix_spawn, not a shell and not a PATH search: the program is exactly this file.
  const int rc = posix_spawn(&pid, o.program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                             ours ? environ : envp.data());
  if (rc != 0) return spawnFailure(o.program, rc);
  return o.limit ? waitWithin(pid, o) : waitWithoutLimit(pid);
}

}  // namespace tg
