#include "common/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tg {
namespace {

Error pathError(const std::string& path, const std::string& what, int err) {
  return Error(path + ": " + what + ": " + SystemErrorText(err));
}

// A name nobody can guess ahead of us, so no one can lay a link or a FIFO in its place; the
// kernel's generator, since the process's own is seeded from few bits and can be predicted
// from the names it has made.
Result<std::string> randomSuffix(const std::string& path) {
  uint64_t bits = 0;
  auto* out = reinterpret_cast<unsigned char*>(&bits);
  size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(out + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError(path, "draw a temporary name", errno);
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix(16, '0');
  for (char& c : suffix) {
    c = kHex[bits & 0xf];
    bits >>= 4;
  }
  return suffix;
}

Status writeAll(int fd, std::string_view content, const std::string& path,
                const std::string& temporary) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError(path, "write " + temporary, errno);
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Everything up to the rename; the caller removes the temporary when this fails.
Status fillTemporary(int fd, const std::string& path, const std::string& temporary,
                     std::string_view content, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError(path, "stat " + temporary, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": " + temporary + " is not a regular file");
  if (::fchmod(fd, mode) != 0) return pathError(path, "chmod " + temporary, errno);
  if (Status s = writeAll(fd, content, path, temporary); !s.ok()) return s;
  if (::fsync(fd) != 0) return pathError(path, "fsync " + temporary, errno);
  return Status::Ok();
}

// Ok with nullopt: there is no such file.
Result<std::optional<std::string>> readWhole(const std::string& path, size_t maxBytes,
                                             const std::string& tooLargeText,
                                             const OpenedFileCheck& check) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the type check refuses it right after.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (file.fd < 0) return Error(path + ": " + std::strerror(errno));

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (check) {
    if (Status checked = check(st); !checked.ok()) return checked.error();
  }
  const Error tooLarge(path + ": " + tooLargeText);
  if (st.st_size > static_cast<off_t>(maxBytes)) return tooLarge;

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The file may grow after the size was checked.
    if (text.size() > maxBytes) return tooLarge;
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

int FileDescriptor::Close() {
  const int r = ::close(fd);
  fd = -1;
  return r;
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::optional<std::string>> ReadWholeFileIfPresent(const std::string& path, size_t maxBytes,
                                                          std::string_view what,
                                                          const OpenedFileCheck& check) {
  return readWhole(path, maxBytes, "too large for " + std::string(what), check);
}

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  auto text = readWhole(path, maxBytes, "larger than " + std::to_string(maxBytes) + " bytes", {});
  if (!text.ok()) return text.error();
  if (!text->has_value()) return Error(path + ": " + std::strerror(ENOENT));
  return std::move(**text);
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  Result<std::string> suffix = randomSuffix(path);
  if (!suffix.ok()) return suffix.error();
  const std::string temporary = path + ".tmp-" + *suffix;
  // O_EXCL with O_NOFOLLOW refuses whatever already stands at the name, a link included;
  // O_NONBLOCK keeps even a FIFO made in the instant between from blocking the open.
  FileDescriptor file(::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                         mode & 07777));
  if (file.fd < 0) return pathError(path, "create " + temporary, errno);

  Status written = fillTemporary(file.fd, path, temporary, content, mode & 07777);
  if (file.Close() != 0 && written.ok()) written = pathError(path, "close " + temporary, errno);
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = pathError(path, "rename " + temporary + " over it", errno);
  }
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }

  const std::string directory = directoryOf(path);
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return pathError(path, "open directory " + directory, errno);
  if (::fsync(dir.fd) != 0) return pathError(path, "fsync directory " + directory, errno);
  return Status::Ok();
}

}  // namespace tg
