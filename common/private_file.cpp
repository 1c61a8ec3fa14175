#include "common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tg {
namespace {

// Opens first and checks through the descriptor, so the file read is the file checked.
// O_NONBLOCK keeps a FIFO from blocking the open; the type check refuses it right after.
// Ok with nullopt: there is no such file and `absentIsFine`.
template <typename Check>
Result<std::optional<std::string>> readFile(const std::string& path, size_t maxSize,
                                            std::string_view what, bool absentIsFine,
                                            const Check& check) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && absentIsFine) return std::optional<std::string>();
  if (fd < 0) return Error(path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (Status checked = check(st); !checked.ok()) return checked.error();
  const Error tooLarge(path + ": too large for " + std::string(what));
  if (st.st_size > static_cast<off_t>(maxSize)) return tooLarge;

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxSize) return tooLarge;
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view holds) {
  auto onlyOurs = [&](const struct stat& st) -> Status {
    const uid_t euid = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != euid) {
      return Error(path + ": owned by uid " + std::to_string(st.st_uid) +
                   ", not by root or the user running traffic-guard (uid " +
                   std::to_string(euid) + "); it holds " + std::string(holds) + ": run chown " +
                   (euid == 0 ? std::string("root") : std::to_string(euid)) + " " + path);
    }
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error(path + ": permissions " + mode +
                   " let other users read or change it, and it holds " + std::string(holds) +
                   ": run chmod 600 " + path);
    }
    return Status::Ok();
  };
  auto text = readFile(path, kMaxPrivateFileSize, "a configuration file", false, onlyOurs);
  if (!text.ok()) return text.error();
  return std::move(**text);
}

Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path, size_t maxSize,
                                                     std::string_view what) {
  return readFile(path, maxSize, what, true, [](const struct stat&) { return Status::Ok(); });
}

}  // namespace tg
