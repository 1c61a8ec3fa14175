#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tg {
namespace {

using namespace std::chrono_literals;

// Stand-in programs in a private temporary directory.
class ProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    return temp_.Script(name, body, executable);
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  tg::test_support::TempDir temp_;
  std::filesystem::path dir_ = temp_.path;
};

// The two ways the tool starts a child: the halt program (our streams, our group, no
// limit) and the notify command (stdout onto stderr, own group, a time limit).
ProcessOptions haltPlan(const std::string& program) {
  return {.program = program,
          .args = {"-h", "now"},
          .standardOutput = StreamPlan::kNullDeviceIfUnusable,
          .standardError = StreamPlan::kNullDeviceIfUnusable};
}
ProcessOptions notifyPlan(const std::string& program) {
  return {.program = program,
          .args = {"-h", "now"},
          .standardOutput = StreamPlan::kOntoStandardError,
          .inheritOnly = std::vector<std::string>{"PATH"},
          .ownProcessGroup = true,
          .limit = 5s};
}

void expectStatus(const Status& s, const std::string& want, const std::string& label) {
  if (want.empty()) {
    EXPECT_TRUE(s.ok()) << label << ": " << (s.ok() ? "" : s.error().Text());
  } else {
    ASSERT_FALSE(s.ok()) << label;
    EXPECT_EQ(s.error().Text(), want) << label;
  }
}

// Both plans fail in the same words.
TEST_F(ProcessTest, FailureKinds) {
  const std::string missing = (dir_ / "absent").string();
  const std::string plain = script("plain", "exit 0", false);
  struct Case {
    std::string path;
    std::string want;  // empty: success
  } cases[] = {
      {script("ok", "[ \"$1 $2\" = \"-h now\" ] && read x; exit $?"), "exit status 1"},
      {script("args", "[ \"$1 $2\" = \"-h now\" ] || exit 9; exit 0"), ""},
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {script("fails", "exit 3"), "exit status 3"},
      {script("killed", "kill -KILL $$"), "signal: killed"},
      {script("terminated", "kill -TERM $$"), "signal: terminated"},
      {script("usr1", "kill -USR1 $$"), "signal: user defined signal 1"},
      // Beyond the named ones: the number, never the C library's words.
      {script("realtime", "kill -40 $$"), "signal: signal 40"},
  };
  for (const auto& c : cases) {
    expectStatus(RunProcess(haltPlan(c.path)), c.want, "halt plan " + c.path);
    expectStatus(RunProcess(notifyPlan(c.path)), c.want, "notify plan " + c.path);
  }
}

// The limit takes the whole group: a grandchild the program left running goes too.
TEST_F(ProcessTest, TimeLimitKillsTheProcessGroup) {
  const std::string path =
      script("slow", "sleep 30 &\necho $! > " + (dir_ / "grandchild").string() + "\nwait");
  ProcessOptions o = notifyPlan(path);
  o.limit = 500ms;
  const auto started = std::chrono::steady_clock::now();
  expectStatus(RunProcess(o), path + ": timed out after 0s, killed", "slow");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  const pid_t grandchild = std::atoi(read("grandchild").c_str());
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for whoever adopted it to reap it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    return stat >> pid >> comm >> state && state != "Z";
  };
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(20ms);
  const bool survived = alive();
  if (survived) ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(survived);
}

// Points one of our descriptors at a file for the scope.
class Redirect {
 public:
  Redirect(int fd, const std::filesystem::path& file) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(opened, fd);
    ::close(opened);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(ProcessTest, EnvironmentAndStandardOutput) {
  ::setenv("TG_LEAK", "x", 1);
  ::setenv("KEPT", "y", 1);
  const std::string body =
      "echo \"$TG_LEAK $KEPT $TG_EVENT ${PATH:+path}\"\necho err >&2";
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string out, err;
  } cases[] = {
      {"ours as it is", haltPlan(script("inherit", body)), "x y  path\n", "err\n"},
      {"only PATH of ours, plus extra, stdout onto stderr",
       [&] {
         ProcessOptions o = notifyPlan(script("notify", body));
         o.extraEnvironment = {"TG_EVENT=stop"};
         return o;
       }(),
       "", "  stop path\nerr\n"},
  };
  for (const auto& c : cases) {
    Status s;
    {
      Redirect out(STDOUT_FILENO, dir_ / "out");
      Redirect err(STDERR_FILENO, dir_ / "err");
      s = RunProcess(c.options);
    }
    expectStatus(s, "", c.name);
    EXPECT_EQ(read("out"), c.out) << c.name;
    EXPECT_EQ(read("err"), c.err) << c.name;
  }
  ::unsetenv("TG_LEAK");
  ::unsetenv("KEPT");
}

}  // namespace
}  // namespace tg
