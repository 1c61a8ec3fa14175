/*
 * Implements the process-wide state: the trace switch read from DEBUG once at start, the
 * serialised trace writer, the stall limit, and the run deadline stored as atomic ticks. Each
 * thread also keeps a deadline that ScopedDeadline tightens and then restores. EffectiveDeadline
 * combines the two deadlines and reports which one applies.
 */
#include "client/transport/process_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace tg::transport {
namespace {

constexpr std::string_view kTraceWord = "acs";

bool traceFromDebugVariable() {
  const char* v = std::getenv("DEBUG");
  return traceEnabledFor(v == nullptr ? "" : v);
}

void writeStdout(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  const char* p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    // An interrupted write is retried, and a short write advances past the bytes already written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full stdout must not fail the exchange
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The trace switch is fixed when the process starts, whatever the environment becomes.
[[maybe_unused]] const bool kMadeAtStart = (ProcessState::Get(), true);

thread_local std::optional<Clock::time_point> threadDeadline;

}  // namespace

bool traceEnabledFor(std::string_view debugText) {
  size_t start = 0;
  while (true) {
    size_t comma = debugText.find(',', start);
    // With no comma left, comma is npos, so comma - start wraps and substr takes the rest of the
    // text. For example, "x,acs" checks "x", then "acs", and returns true; "" checks one empty
    // part and returns false.
    if (debugText.substr(start, comma - start) == kTraceWord) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

ProcessState& ProcessState::Get() {
  // Never destroyed: exchanges on other threads may outlive static destruction.
  static ProcessState* state = new ProcessState();
  return *state;
}

ProcessState::ProcessState() : traceFromEnv_(traceFromDebugVariable()) {}

ProcessState::~ProcessState() = default;

bool ProcessState::TraceOn() const {
  int o = traceOverride_.load();
  // -1 means no test override, so the DEBUG value read at start decides; otherwise 1 is on and any
  // other value is off.
  return o < 0 ? traceFromEnv_ : o == 1;
}

void ProcessState::WriteTraceLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(traceMutex_);
  if (traceSink_) {
    traceSink_(line);
  } else {
    writeStdout(line);
  }
}

std::chrono::seconds ProcessState::StallLimit() const {
  int64_t o = stallOverrideSeconds_.load();
  return o >= 0 ? std::chrono::seconds(o) : kStallTimeout;
}

void ProcessState::SetRunDeadline(Clock::time_point deadline) {
  // The deadline is kept as its raw tick count so that one atomic holds it; kUnset marks no
  // deadline.
  runDeadlineTicks_ = deadline.time_since_epoch().count();
}

std::optional<Clock::time_point> ProcessState::RunDeadline() const {
  int64_t ticks = runDeadlineTicks_.load();
  if (ticks == kUnset) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void SetRunDeadline(Clock::time_point deadline) { ProcessState::Get().SetRunDeadline(deadline); }

ScopedDeadline::ScopedDeadline(Clock::time_point deadline) : outer_(threadDeadline) {
  // Keeps the earlier of the enclosing deadline and the new one. For example, an outer now+5s with
  // a new now+10s stays now+5s.
  threadDeadline = outer_ ? std::min(*outer_, deadline) : deadline;
}

ScopedDeadline::~ScopedDeadline() { threadDeadline = outer_; }

std::optional<Deadline> EffectiveDeadline() {
  std::optional<Clock::time_point> run = ProcessState::Get().RunDeadline();
  // The thread deadline wins only when it is strictly earlier; on a tie the run deadline is
  // returned, as kRun.
  if (threadDeadline && (!run || *threadDeadline < *run)) {
    return Deadline{*threadDeadline, DeadlineKind::kCall};
  }
  if (run) return Deadline{*run, DeadlineKind::kRun};
  return std::nullopt;
}

}  // namespace tg::transport
