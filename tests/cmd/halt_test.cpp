#include "cmd/halt.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <filesystem>
#include <fstream>
#include <string>

namespace tg::cmd {
namespace {

// Stand-in programs in a private temporary directory: the halt program is never involved.
class RunProgramTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    return temp_.Script(name, body, executable);
  }

  tg::test_support::TempDir temp_;
  std::filesystem::path dir_ = temp_.path;
};

// Puts a pipe whose reader is gone in place of one of our standard descriptors for the
// scope, the way `traffic-guard ... | true` leaves standard output.
class BrokenStream {
 public:
  explicit BrokenStream(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    ::close(p[0]);
    ::dup2(p[1], fd);
    ::close(p[1]);
  }
  ~BrokenStream() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// The halt program must start whatever state our own streams and descriptors are in.
TEST_F(RunProgramTest, ChildStartsClean) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);  // as PrepareStandardStreams leaves us

  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec, like a pooled socket
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  struct Case {
    const char* name;
    std::string body;
    std::function<std::unique_ptr<BrokenStream>()> around;
    std::string want;
  } cases[] = {
      {"no descriptor of ours", "[ -e /proc/$$/fd/" + fd + " ] && exit 7; exit 0",
       [] { return nullptr; }, ""},
      {"SIGPIPE back to default", "kill -PIPE $$; exit 0", [] { return nullptr; },
       "signal: broken pipe"},
      {"broken stdout becomes the null device", "echo halting; exit 0",
       [] { return std::make_unique<BrokenStream>(STDOUT_FILENO); }, ""},
      {"broken stderr becomes the null device", "echo halting >&2; exit 0",
       [] { return std::make_unique<BrokenStream>(STDERR_FILENO); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = script("clean" + std::to_string(n++), "trap '' TERM\n" + c.body);
    Status s;
    {
      auto scope = c.around();
      s = RunProgram(path, {"-h", "now"});
    }
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().Text(), c.want) << c.name;
    }
  }
  ::close(leaked);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// A closed standard descriptor is reopened on the null device, so the next file we open
// can not become standard output.
TEST(PrepareStandardStreams, FillsClosedDescriptors) {
  std::fflush(nullptr);
  const int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  PrepareStandardStreams();
  struct stat st{}, null{};
  const bool reopened = ::fstat(STDOUT_FILENO, &st) == 0;
  ::stat("/dev/null", &null);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(st.st_rdev, null.st_rdev);
}

}  // namespace
}  // namespace tg::cmd
