#include "client/deadline.h"

#include <algorithm>

#include "client/transport/process_state.h"

namespace tg::client {

struct DeadlineScope::Held {
  explicit Held(std::chrono::steady_clock::time_point deadline) : scope(deadline) {}
  transport::ScopedDeadline scope;
};

void SetRunDeadline(std::chrono::steady_clock::time_point deadline) {
  transport::SetRunDeadline(deadline);
}

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point deadline)
    : held_(std::make_unique<Held>(deadline)) {}

DeadlineScope::~DeadlineScope() = default;

std::optional<std::chrono::steady_clock::duration> TimeLeft() {
  std::optional<transport::Deadline> d = transport::EffectiveDeadline();
  if (!d) return std::nullopt;
  return std::max(d->At - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

}  // namespace tg::client
