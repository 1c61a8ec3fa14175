#include "cmd/halt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tg::cmd {
namespace {

// Stand-in programs in a private temporary directory: the halt program is never involved.
class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tg-runprogram-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0700 : 0600);
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(RunProgramTest, FailureKinds) {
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
  };
  for (const auto& c : cases) {
    Status s = RunProgram(c.path, {"-h", "now"});
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.path << ": " << (s.ok() ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error().Text(), c.want) << c.path;
    }
  }
}

}  // namespace
}  // namespace tg::cmd
