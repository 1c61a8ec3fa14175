#include "common/log_line.h"

#include <gtest/gtest.h>

namespace tg {
namespace {

// systemd writes "device:inode" of the stream it connected, both in decimal; anything else
// means the lines go somewhere that stamps nothing, so they keep their own time.
TEST(IsJournalStream, OnlyTheSameFileMatches) {
  struct Case {
    const char* value;
    bool journal;
  } cases[] = {
      {"64769:1234567", true},
      {"64769:1234568", false},   // another inode: a redirection after systemd started us
      {"64770:1234567", false},   // another device
      {"", false},
      {"64769", false},
      {"64769:", false},
      {":1234567", false},
      {"64769:1234567x", false},  // trailing text is no number
      {"+64769:1234567", false},
      {"-1:1234567", false},
      {"64769:1234567:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJournalStream(c.value, 64769, 1234567), c.journal) << c.value;
}

TEST(LogLine, TheJournalGetsAPriorityInsteadOfATime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogLine(true, Priority::Warning, 0, "i-1 r: stop"), "<4>i-1 r: stop\n");
  EXPECT_EQ(LogLine(false, Priority::Warning, 0, "i-1 r: stop"), "1970/01/01 00:00:00 i-1 r: stop\n");
  EXPECT_EQ(ErrorLine(true, "panic: x"), "<3>panic: x\n");
  EXPECT_EQ(ErrorLine(false, "panic: x"), "panic: x\n");
}

}  // namespace
}  // namespace tg
