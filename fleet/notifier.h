// Delivers a run's notices. Every configured channel (the webhook, e-mail, the notify
// command) is given all of the run's events at once and tells them its own way: chat and
// mail in one message, the command once per event. Channels work side by side within one
// time budget for the whole run's notices, so a receiver that never finishes its answer
// holds a halt back by kNoticeBudget at most.
//
//   Notifier notifier(file, env, log);
//   Delivery d = notifier.Send(events);   // d.delivered[i]: every channel took events[i]
//   for (const ChannelResult& c : d.channels) print(c.name, c.status);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fleet/notify.h"
#include "fleet/run_env.h"

namespace tg::fleet {

// All of a run's notices end within this, and never after the run's deadline.
inline constexpr std::chrono::seconds kNoticeBudget{15};
// A notify_command run never takes longer than this, nor longer than the notices have left.
inline constexpr std::chrono::seconds kCommandLimit{10};

// One way of telling someone. A channel is called on a thread of its own, with the notices'
// deadline in force there.
class Channel {
 public:
  virtual ~Channel() = default;
  // How logs and --test-notify name it; never shows a secret ("webhook https://host/...").
  virtual std::string Name() const = 0;
  // Tells the events; one status for each, in their order, Ok once it reached its reader.
  virtual std::vector<Status> Tell(const std::vector<Event>& events) = 0;
};

struct ChannelResult {
  std::string name;
  Status status;  // the channel's first failure, if any
};

struct Delivery {
  std::vector<bool> delivered;          // per event: every channel took it
  std::vector<ChannelResult> channels;  // in the order they are configured
  std::vector<std::string> problems;    // every failure, as logged
};

class Notifier {
 public:
  // The channels the file configures: [webhook], notify_command, and e-mail when the
  // environment has a way to send it (env.sendMail).
  Notifier(const config::File& file, Env& env, std::function<void(const std::string&)> log);
  ~Notifier();

  bool HasChannels() const { return !channels_.empty(); }

  // Tells every channel the events. Nothing is sent when there are none.
  Delivery Send(const std::vector<Event>& events);

 private:
  std::vector<std::unique_ptr<Channel>> channels_;
  std::function<void(const std::string&)> log_;
};

}  // namespace tg::fleet
