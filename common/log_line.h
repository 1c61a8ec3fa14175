// The one log line format: local date and time, the message, a line end. Operators' log
// filters and the tool's users key on it, so every line the tool logs is made here, and so
// are the halt's two lines, which every form of the tool writes alike. Under systemd, where
// standard error is the journal, a configuration file's lines carry a syslog priority
// instead of a time, which the journal records itself.
//
//   WriteWhole(std::cerr, LogLine(std::time(nullptr), "剩余流量： 5"));
//   WriteWhole(std::cerr, LogLine(journal, Priority::Warning, now, "i-1 cn-beijing: ...: stop"));
//   LogHalt(log, [] { return RunProgram("/sbin/shutdown", {"-h", "now"}); });
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// The syslog levels the tool uses: failures, things done or to be looked at, and readings.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// "YYYY/MM/DD hh:mm:ss message\n" in local time.
std::string LogLine(std::time_t when, std::string_view message);

// For the journal "<priority>message\n"; elsewhere LogLine(when, message).
std::string LogLine(bool journal, Priority priority, std::time_t when, std::string_view message);

// An error line that carries no time of its own: "<3>text\n" for the journal, else "text\n".
std::string ErrorLine(bool journal, std::string_view text);

// Whether JOURNAL_STREAM's "device:inode" (both decimal) names the file with that device
// and inode; systemd sets it for a service whose output goes to the journal.
bool IsJournalStream(std::string_view journalStream, dev_t device, ino_t inode);

// Whether standard error is the journal: a child or a redirection keeps JOURNAL_STREAM but
// not the stream, so the descriptor itself is compared.
bool StandardErrorIsJournal();

// One write and a flush, so lines of concurrent runs and threads never interleave.
void WriteWhole(std::ostream& stream, std::string_view text);

// Logs "执行系统关机..." (a warning), runs the halt program, and logs "关机命令执行失败:
// <reason>" (an error) when it failed. A failed halt is only logged: the run's outcome was
// already decided. Returns whether the halt program ran and succeeded.
bool LogHalt(const std::function<void(Priority priority, std::string_view message)>& log,
             const std::function<Status()>& halt);

}  // namespace tg
