/*
 * Exercises ReadWholeFile and ReplaceFile inside a temporary directory. Reading is checked to
 * refuse FIFOs, directories, files over the limit and missing paths, each with an error that
 * begins with the path. Replacing is checked to put a new inode under the name with exactly the
 * requested mode, whatever the umask, and to leave no temporary file behind on success or failure.
 * The helpers read a file back and count directory entries for those checks.
 */
#include "common/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tg {
namespace {

using tg::test_support::TempDir;

// Reads the whole file through its stream buffer so the test can compare exact contents, including
// an empty file.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the names in a directory; the iterator skips "." and "..", so one file gives 1, and an
// extra temporary file would raise the count.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

TEST(ReadWholeFile, ReadsRegularFilesOnlyAndWithinTheLimit) {
  TempDir dir;
  const std::string plain = dir.path + "/plain";
  std::ofstream(plain) << "12345";
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A limit equal to the file's size is accepted: 5 bytes read with a limit of 5.
  Result<std::string> read = ReadWholeFile(plain, 5);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, "12345");

  struct Case {
    std::string path;
    size_t limit;
    std::string error;
  } refused[] = {
      // A FIFO with no writer would block a plain open for ever.
      {fifo, 100, fifo + ": not a regular file"},
      {dir.path, 100, dir.path + ": not a regular file"},
      {plain, 4, plain + ": larger than 4 bytes"},
      {dir.path + "/none", 100, dir.path + "/none: No such file or directory"},
  };
  for (const Case& c : refused) {
    Result<std::string> r = ReadWholeFile(c.path, c.limit);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ReplaceFile, ReplacesWithANewFileOfExactlyTheMode) {
  TempDir dir;
  const std::string path = dir.path + "/out";
  std::ofstream(path) << "old text that is longer";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The umask must not narrow the mode asked for.
  const mode_t umask = ::umask(077);
  Status s = ReplaceFile(path, "new", 0644);
  ::umask(umask);
  ASSERT_TRUE(s.ok()) << s.error().Text();

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(contents(path), "new");
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  // A reader holding the old file keeps the old text whole: the name points at a new inode.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(entries(dir.path), 1u);  // no temporary left behind

  // Empty contents are a valid replacement and leave an empty file.
  ASSERT_TRUE(ReplaceFile(path, "", 0600).ok());
  EXPECT_EQ(contents(path), "");
}

TEST(ReplaceFile, FailuresNameThePathAndLeaveNoTemporary) {
  TempDir dir;
  const std::string missing = dir.path + "/gone/out";
  Status s = ReplaceFile(missing, "x", 0600);
  ASSERT_FALSE(s.ok());
  const std::string& text = s.error().Text();
  // rfind with position 0 checks that the text starts with the given prefix; the temporary's name
  // is the target plus ".tmp-" and a suffix.
  EXPECT_EQ(text.rfind(missing + ": create " + missing + ".tmp-", 0), 0u) << text;
  EXPECT_NE(text.find(": no such file or directory"), std::string::npos) << text;
  // The whole error must fit on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // The rename over a directory fails after the temporary was written.
  const std::string occupied = dir.path + "/occupied";
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);
  s = ReplaceFile(occupied, "x", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind(occupied + ": rename " + occupied + ".tmp-", 0), 0u)
      << s.error().Text();
  // Only the occupied directory remains, so the temporary written before the failed rename was
  // removed.
  EXPECT_EQ(entries(dir.path), 1u);
}

}  // namespace
}  // namespace tg
