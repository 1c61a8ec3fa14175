#include "cmd/halt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

extern char** environ;

namespace tg::cmd {
namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// An output descriptor the halt program could not write to without dying or blocking the
// halt: closed, or a pipe or socket whose reader has gone.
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

}  // namespace

void PrepareStandardStreams() {
  // In order, so that open() hands out exactly the missing number.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // A reader that went away must cost us the output, never the decision: writes then fail
  // with EPIPE, which the streams swallow.
  ::signal(SIGPIPE, SIG_IGN);
}

Status RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The halt must not die of our dead log pipe: such a stream becomes the null device.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (unusableOutput(fd)) {
      posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  // Nothing of ours beyond the three streams: pooled connections, the trust store...
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  // We ignore SIGPIPE for ourselves; the halt program starts with the usual disposition.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn, not a shell and not a PATH search: the program is exactly this file.
  const int rc =
      posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) return Error("fork/exec " + path + ": " + lowerAscii(std::strerror(rc)));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + lowerAscii(std::strerror(errno)));
  }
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

}  // namespace tg::cmd
