/*
 * Reads small kernel files below a root with raw descriptors and turns them into three things: the
 * default route's interface, an interface's sent-byte count and the boot id. DefaultRouteInterface
 * parses /proc/net/route line by line through fields and hexField. ReadSentBytes checks the
 * interface name before it becomes a path component. All three readers share readSmall's size cap
 * and its error texts, which start with the path.
 */
#include "common/net_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"

namespace tg {
namespace {

// Small kernel files read whole with one descriptor and no stream: the watch reads one
// every second, and a stream's buffers would cost more than the reading.
Result<std::string> readSmall(const std::string& path, size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept before close, which may overwrite it.
      const int problem = errno;
      ::close(fd);
      return Error(path + ": " + std::strerror(problem));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The cap is checked after each chunk, so a file of exactly `most` bytes passes and one byte
    // more fails.
    if (text.size() > most) {
      ::close(fd);
      return Error(path + ": longer than expected");
    }
  }
  ::close(fd);
  return text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The whitespace-separated fields of one line of /proc/net/route.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // A run of spaces or tabs counts as one separator, so no empty field is produced and leading
    // or trailing blanks are ignored.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> hexField(std::string_view text) {
  // Sixteen hex digits are 64 bits, so the accumulation below cannot overflow.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes up to and including space cover control characters and white space; 0x7f is DEL.
    if (c == '/' || u <= ' ' || u == 0x7f) return false;
  }
  return true;
}

Result<std::string> DefaultRouteInterface(std::string_view root) {
  Result<std::string> text = readSmall(std::string(root) + "/proc/net/route", 1 << 20);
  if (!text.ok()) return text.error();
  constexpr uint64_t kRouteUp = 0x1;
  std::optional<std::string> best;
  int64_t bestMetric = 0;
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first line is the column header and is skipped whatever it says.
    if (std::exchange(header, false)) continue;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 8 || !IsInterfaceName(f[0])) continue;
    const auto destination = hexField(f[1]), flags = hexField(f[3]), mask = hexField(f[7]);
    const IntReading metric = ReadInt64(f[6]);
    if (!destination || !flags || !mask || !metric.ok()) continue;
    // Destination and mask are hex in this file. Both being 0 makes a default route, and flag bit
    // 0x1 is the route's up bit.
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // Strict less-than keeps the earlier line on a tie. With eth0 at metric 100 and then wlan0 at
    // metric 100, the result is eth0; wlan0 at metric 50 would win.
    if (!best || metric.value < bestMetric) {
      best = std::string(f[0]);
      bestMetric = metric.value;
    }
  }
  if (!best) {
    return Error("no default IPv4 route in /proc/net/route: name the interface to count in the "
                 "configuration (interface = \"eth0\")");
  }
  return *best;
}

Result<int64_t> ReadSentBytes(std::string_view root, std::string_view interface) {
  if (!IsInterfaceName(interface)) return Error("\"" + std::string(interface) + "\" is not an interface name");
  const std::string device = "/sys/class/net/" + std::string(interface);
  const std::string path = std::string(root) + device + "/statistics/tx_bytes";
  Result<std::string> text = readSmall(path, 64);
  if (!text.ok()) {
    // Only a failed read looks for the device directory, to tell a missing interface from any
    // other read error.
    if (!exists(std::string(root) + device)) {
      return Error("interface " + std::string(interface) + " not found (" + device + " is missing)");
    }
    return text.error();
  }
  const IntReading bytes = ReadInt64(Trim(*text, kCSpace));
  // The text is trimmed of white space first; a negative reading is refused as not a byte count.
  if (!bytes.ok() || bytes.value < 0) return Error(path + ": not a byte count");
  return bytes.value;
}

Result<std::string> ReadBootId(std::string_view root) {
  const std::string path = std::string(root) + "/proc/sys/kernel/random/boot_id";
  Result<std::string> text = readSmall(path, 128);
  if (!text.ok()) return text.error();
  const std::string_view id = Trim(*text, kCSpace);
  // A file of only white space gives an error rather than an empty id.
  if (id.empty()) return Error(path + ": empty");
  return std::string(id);
}

}  // namespace tg
