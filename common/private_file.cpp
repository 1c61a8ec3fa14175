/*
 * Reads secret-holding files through ReadWholeFileIfPresent. ReadPrivateFile supplies an owner and
 * mode check; ReadFileIfPresent supplies none.
 */
#include "common/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.h"

namespace tg {

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view holds) {
  auto onlyOurs = [&](const struct stat& st) -> Status {
    const uid_t euid = ::geteuid();
    // Root or the effective user may own the file. The chown hint names root when running as root,
    // and the numeric uid otherwise.
    if (st.st_uid != 0 && st.st_uid != euid) {
      return Error(path + ": owned by uid " + std::to_string(st.st_uid) +
                   ", not by root or the user running traffic-guard (uid " +
                   std::to_string(euid) + "); it holds " + std::string(holds) + ": run chown " +
                   (euid == 0 ? std::string("root") : std::to_string(euid)) + " " + path);
    }
    // Any group or other bit fails: 0644 leaves 044 and is refused, while 0600 passes. "%04o" of
    // at most 07777 fits in mode[8].
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error(path + ": permissions " + mode +
                   " let other users read or change it, and it holds " + std::string(holds) +
                   ": run chmod 600 " + path);
    }
    return Status::Ok();
  };
  auto text = ReadWholeFileIfPresent(path, kMaxPrivateFileSize, "a configuration file", onlyOurs);
  if (!text.ok()) return text.error();
  // Unlike ReadFileIfPresent, an absent file is an error here, worded as the system's ENOENT text.
  if (!text->has_value()) return Error(path + ": " + std::strerror(ENOENT));
  return std::move(**text);
}

Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path, size_t maxSize,
                                                     std::string_view what) {
  return ReadWholeFileIfPresent(path, maxSize, what);
}

}  // namespace tg
