// Delivers a run's notices to every configured channel: the webhook (given up for the rest
// of the run after its first failure, since each further try would wait out the same
// deadline) and the notify command, whose time limit never reaches past the run's deadline.
//
//   Notifier notifier(file, env, log);
//   if (!notifier.Send(event)) owed.push_back(event);
//   notifier.Finish();    // says how many webhook notices were skipped
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fleet/run_env.h"
#include "fleet/notify.h"

namespace tg::fleet {

// A notify_command run never takes longer than this, nor longer than the run has left.
inline constexpr std::chrono::seconds kCommandLimit{10};

class Notifier {
 public:
  Notifier(const config::File& file, Env& env, std::function<void(const std::string&)> log)
      : file_(file), env_(env), log_(std::move(log)) {}

  // True when every configured channel took the event (or none is configured).
  bool Send(const Event& event);

  void Finish();

  // Every failure, as logged.
  std::vector<std::string> problems;

 private:
  bool post(const Event& event);
  bool runCommand(const Event& event);
  void problem(const std::string& text);

  const config::File& file_;
  Env& env_;
  std::function<void(const std::string&)> log_;
  bool webhookDown_ = false;
  int skipped_ = 0;
};

}  // namespace tg::fleet
