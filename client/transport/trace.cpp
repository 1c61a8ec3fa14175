#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "client/transport/exchange_internal.h"

namespace tg::transport {
namespace {

const char* debugEnv() {
  const char* v = std::getenv("DEBUG");
  return v == nullptr ? "" : v;
}

// Fixed when the process starts.
const bool kTraceFromEnv = traceEnabledFor(debugEnv());
std::atomic<int> traceOverride{-1};

std::mutex sinkMutex;
std::function<void(std::string_view)>& sinkSlot() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void writeStdout(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  const char* p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool traceOn() {
  int o = traceOverride.load();
  return o < 0 ? kTraceFromEnv : o == 1;
}

}  // namespace

bool traceEnabledFor(std::string_view debugText) {
  size_t start = 0;
  while (true) {
    size_t comma = debugText.find(',', start);
    if (debugText.substr(start, comma - start) == kTraceWord) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

void SetTraceForTesting(std::optional<bool> on) { traceOverride = on ? (*on ? 1 : 0) : -1; }

void SetTraceSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sinkSlot() = std::move(sink);
}

void debugLog(std::string_view format, std::initializer_list<std::string_view> values) {
  if (!traceOn()) return;
  std::string line;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next != values.end()) line += *next++;
      ++i;
    } else {
      line += format[i];
    }
  }
  // One line at a time, so lines from several threads never interleave mid-line.
  std::lock_guard<std::mutex> lock(sinkMutex);
  if (sinkSlot()) {
    sinkSlot()(line);
  } else {
    writeStdout(line);
  }
}

std::string traceHeaderValue(std::string_view name, std::string_view value) {
  // Tokens grant access on their own; the signed Authorization value does not.
  if (iequals(name, "x-acs-security-token") || iequals(name, "x-acs-bearer-token")) {
    return "******";
  }
  return std::string(value);
}

}  // namespace tg::transport
