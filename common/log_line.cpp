/*
 * Formats log and error lines as whole strings and writes each one in a single write. It detects
 * whether standard error is the journal by matching JOURNAL_STREAM against standard error's device
 * and inode. LogHalt brackets the halt program with its two fixed lines.
 */
#include "common/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ostream>

namespace tg {

std::string LogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // The stamp is 20 bytes for a four-digit year, trailing space included. If it does not fit,
  // strftime returns 0 and only the message is left.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  return line;
}

std::string LogLine(bool journal, Priority priority, std::time_t when, std::string_view message) {
  if (!journal) return LogLine(when, message);
  // The enum's value is the syslog level, so Priority::Warning gives "<4>".
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  line.append(message);
  line += '\n';
  return line;
}

std::string ErrorLine(bool journal, std::string_view text) {
  std::string line = journal ? "<3>" : "";
  line.append(text);
  line += '\n';
  return line;
}

namespace {

// A whole decimal number and nothing else.
template <class T>
bool readNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  // from_chars refuses a sign, spaces and values out of range, and the end check refuses trailing
  // text, so "12:3" after the first colon fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(std::string_view journalStream, dev_t device, ino_t inode) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long d = 0, i = 0;
  // Example: "8:1234" matches only device 8 and inode 1234.
  return readNumber(journalStream.substr(0, colon), d) &&
         readNumber(journalStream.substr(colon + 1), i) && d == device && i == inode;
}

bool StandardErrorIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  struct stat st{};
  return value != nullptr && ::fstat(STDERR_FILENO, &st) == 0 &&
         IsJournalStream(value, st.st_dev, st.st_ino);
}

void WriteWhole(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

bool LogHalt(const std::function<void(Priority priority, std::string_view message)>& log,
             const std::function<Status()>& halt) {
  log(Priority::Warning, "执行系统关机...");
  Status s = halt();
  if (!s.ok()) log(Priority::Error, "关机命令执行失败: " + s.error().Text());
  return s.ok();
}

}  // namespace tg
