// Test switches of the process-wide state. Only test programs include this header, so the
// shipped program has no way to turn any of them on.
//
//   SetStallTimeoutForTesting(1s);  ...  SetStallTimeoutForTesting(std::nullopt);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/transport/process_state.h"

namespace tg::transport {

class ProcessStateForTesting {
 public:
  // nullopt: back to the DEBUG setting read at start.
  static void SetTrace(std::optional<bool> on) {
    ProcessState::Get().traceOverride_ = on ? (*on ? 1 : 0) : -1;
  }
  // Where trace lines go (without newline); nullptr restores standard output.
  static void SetTraceSink(std::function<void(std::string_view)> sink) {
    ProcessState& s = ProcessState::Get();
    std::lock_guard<std::mutex> lock(s.traceMutex_);
    s.traceSink_ = std::move(sink);
  }
  // nullopt: back to kStallTimeout.
  static void SetStallLimit(std::optional<std::chrono::seconds> limit) {
    ProcessState::Get().stallOverrideSeconds_ = limit ? limit->count() : -1;
  }
  static void ClearRunDeadline() { ProcessState::Get().runDeadlineTicks_ = ProcessState::kUnset; }
};

inline void SetTraceForTesting(std::optional<bool> on) { ProcessStateForTesting::SetTrace(on); }
inline void SetTraceSink(std::function<void(std::string_view)> sink) {
  ProcessStateForTesting::SetTraceSink(std::move(sink));
}
inline void SetStallTimeoutForTesting(std::optional<std::chrono::seconds> timeout) {
  ProcessStateForTesting::SetStallLimit(timeout);
}

}  // namespace tg::transport
