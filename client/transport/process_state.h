// The transport's process-wide switches and deadlines, in one place: the debug trace
// switch with the one writer of trace lines, the no-progress limit, and the run deadline
// with each thread's tighter deadline. The client pool keeps itself (see pool.h) and the
// signer its nonce sequence; everything else belongs to one call or one attempt.
//
//   transport::SetRunDeadline(start + 120s);          // once, at start
//   { transport::ScopedDeadline d(now + 5s); ... }     // calls on this thread end by then
//
// Lifetimes: the state is made on first use (the trace switch forces that during static
// initialisation, so DEBUG is read when the process starts) and lives until the process
// ends. Only the run deadline changes after start, and it is safe for concurrent use.
// Tests reach the switches through a test-only friend that the shipped program never
// compiles, so nothing at run time can turn a test hook on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tg::transport {

using Clock = std::chrono::steady_clock;

// Whether a DEBUG value turns the trace on: one of its comma-separated parts is exactly
// the trace word, "acs".
bool traceEnabledFor(std::string_view debugText);

class ProcessState {
 public:
  static ProcessState& Get();

  bool TraceOn() const;
  // Writes one whole trace line (newline added), so lines from threads never interleave.
  void WriteTraceLine(std::string_view line);

  // A transfer with no deadline of any kind fails once no byte moved for this long.
  std::chrono::seconds StallLimit() const;

  void SetRunDeadline(Clock::time_point deadline);
  std::optional<Clock::time_point> RunDeadline() const;

  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

 private:
  ProcessState();
  ~ProcessState();
  friend class ProcessStateForTesting;

  static constexpr int64_t kUnset = INT64_MIN;

  const bool traceFromEnv_;
  std::atomic<int64_t> runDeadlineTicks_{kUnset};
  std::mutex traceMutex_;

  // Written only by ProcessStateForTesting.
  std::atomic<int> traceOverride_{-1};
  std::function<void(std::string_view)> traceSink_;
  std::atomic<int64_t> stallOverrideSeconds_{-1};
};

// --- Deadlines ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kStallTimeout{120};

// Process-wide, for every exchange; unset means no run deadline.
void SetRunDeadline(Clock::time_point deadline);

// A tighter deadline for the exchanges made on this thread while it lives. Nested scopes
// never loosen an outer one.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(Clock::time_point deadline);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::optional<Clock::time_point> outer_;
};

enum class DeadlineKind { kRun, kCall };
struct Deadline {
  Clock::time_point At;
  DeadlineKind Kind;
};
// The earlier of the run deadline and this thread's scope, when either is set.
std::optional<Deadline> EffectiveDeadline();

}  // namespace tg::transport
