// Whole files, read and replaced: a reader that never waits on a FIFO someone put at the
// path, and a writer that replaces atomically, so a run cut short leaves the old file whole.
//
//   if (Status s = ReplaceFile("/var/lib/traffic-guard/state.json", text, 0600); !s.ok())
//     warn(s.error().Text());   // "PATH: write PATH.tmp-3f9c...: no space left on device"
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// Closes the descriptor on every way out, so an early return cannot leak it.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  // After writing, the close's own failure matters: some file systems report a lost write
  // only there.
  int Close();
};

// strerror's text starting in lower case, to follow a colon inside a message.
std::string SystemErrorText(int err);

// A regular file of at most maxBytes, read whole. Every message starts with the path.
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

// The same reading for callers with rules of their own: check sees the opened file's status
// before anything is read, `what` names the content in "PATH: too large for WHAT", and a
// missing file is nullopt rather than an error.
using OpenedFileCheck = std::function<Status(const struct stat&)>;
Result<std::optional<std::string>> ReadWholeFileIfPresent(const std::string& path, size_t maxBytes,
                                                          std::string_view what,
                                                          const OpenedFileCheck& check = {});

// Writes content to a new temporary beside path, fsyncs it, renames it over path and fsyncs
// the directory: readers see the old file or the new one, never a part, and the new one
// survives a power cut once this returns. The file gets exactly `mode`, whatever the umask.
// The temporary's name is random and it is created afresh (never through a link, a FIFO or
// another's file), and it is removed when anything fails. Messages are one line and start
// with the path.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace tg
