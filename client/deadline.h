// Deadlines for exchanges: one for the whole run, set once at start, and a tighter one for
// the calls a thread makes inside a scope. Each exchange, with its retries, redirects and
// back-off sleeps, ends by the earlier of the two.
//
//   client::SetRunDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(120));
//   { client::DeadlineScope webhook(std::chrono::steady_clock::now() + 5s); notify(...); }
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace tg::client {

// Process-wide. Until it is set there is no run deadline.
void SetRunDeadline(std::chrono::steady_clock::time_point deadline);

// Calls made on this thread while the scope lives end by `deadline` too. A nested scope
// never loosens an outer one.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Time left before the earlier of the two deadlines in force on this thread; nothing
// when neither is set. Never negative.
std::optional<std::chrono::steady_clock::duration> TimeLeft();

}  // namespace tg::client
