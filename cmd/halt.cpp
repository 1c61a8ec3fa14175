#include "cmd/halt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/process.h"

namespace tg::cmd {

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
  // The halt must not die of our dead log pipe: such a stream becomes the null device. It
  // stays in our process group and is waited for without limit: a halt is not cut short.
  return RunProcess({.program = path,
                     .args = args,
                     .standardInput = StreamPlan::kNullDevice,
                     .standardOutput = StreamPlan::kNullDeviceIfUnusable,
                     .standardError = StreamPlan::kNullDeviceIfUnusable});
}

}  // namespace tg::cmd
