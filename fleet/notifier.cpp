#include "fleet/notifier.h"

#include <algorithm>
#include <thread>

#include "client/deadline.h"
#include "client/plain_post.h"
#include "fleet/email.h"
#include "fleet/report.h"
#include "fleet/webhook.h"

namespace tg::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// "the stop of i-1", or "3 notices" for a message that carried several.
std::string whatFailed(const std::vector<Event>& events) {
  if (events.size() != 1) return std::to_string(events.size()) + " notices";
  const Event& e = events.front();
  return "the " + std::string(EventName(e.kind)) + " of " +
         (e.instance == kRegionItself ? "region " + e.region : e.instance);
}

// A channel that tells all events in one message: they arrive together or not at all.
std::vector<Status> allOrNothing(size_t count, const Status& status) {
  return std::vector<Status>(count, status);
}

class WebhookChannel final : public Channel {
 public:
  WebhookChannel(const config::Webhook& webhook, Env& env) : webhook_(webhook), env_(env) {}

  std::string Name() const override { return "webhook " + client::MaskUrl(webhook_.url); }

  std::vector<Status> Tell(const std::vector<Event>& events) override {
    client::DeadlineScope own(Clock::now() + webhook_.timeout);
    // Signed robots refuse a timestamp far from their clock: it is taken just before sending.
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    const WebhookRequest request = BuildWebhookRequest(webhook_, events, nowMs);
    Result<client::HttpAnswer> answer =
        env_.post ? env_.post(request.url, request.body) : client::PostJson(request.url, request.body);
    Status took = answer.ok() ? ReadRobotAnswer(webhook_.format, *answer, webhook_.secret.has_value()) : Status(answer.error());
    return allOrNothing(events.size(), took);
  }

 private:
  const config::Webhook& webhook_;
  Env& env_;
};

// The same summary a chat gets, with no length limit, and its counts as the subject.
class MailChannel final : public Channel {
 public:
  MailChannel(const config::Email* email, Env& env) : email_(email), env_(env) {}

  std::string Name() const override { return "email"; }

  std::vector<Status> Tell(const std::vector<Event>& events) override {
    const std::string subject = SummarySubject(events), text = Summary(events, TextLimit{});
    if (env_.sendMail) return allOrNothing(events.size(), env_.sendMail(subject, text));
    // The run's notice budget is in force on this thread; the mail's own limit is what is
    // left of it.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(kNoticeBudget));
    if (auto left = client::TimeLeft()) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    return allOrNothing(events.size(), SendEmail(*email_, subject, text, limit));
  }

 private:
  const config::Email* email_;
  Env& env_;
};

class CommandChannel final : public Channel {
 public:
  CommandChannel(const std::string& path, Env& env) : path_(path), env_(env) {}

  std::string Name() const override { return "notify_command " + path_; }

  std::vector<Status> Tell(const std::vector<Event>& events) override {
    std::vector<Status> told;
    auto run = env_.runCommand ? env_.runCommand : RunNotifyCommand;
    for (const Event& event : events) {
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(kCommandLimit));
      if (auto left = client::TimeLeft()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
      }
      if (limit.count() <= 0) {
        told.emplace_back(Error("not run: the time for notices had run out"));
        continue;
      }
      told.push_back(run(path_, CommandEnvironment(event), limit));
    }
    return told;
  }

 private:
  const std::string& path_;
  Env& env_;
};

}  // namespace

Notifier::Notifier(const config::File& file, Env& env, std::function<void(const std::string&)> log)
    : log_(std::move(log)) {
  if (file.webhook) channels_.push_back(std::make_unique<WebhookChannel>(*file.webhook, env));
  if (file.email || env.sendMail) {
    channels_.push_back(std::make_unique<MailChannel>(file.email ? &*file.email : nullptr, env));
  }
  if (file.notifyCommand) channels_.push_back(std::make_unique<CommandChannel>(*file.notifyCommand, env));
}

Notifier::~Notifier() = default;

Delivery Notifier::Send(const std::vector<Event>& events) {
  Delivery d{.delivered = std::vector<bool>(events.size(), true)};
  if (events.empty()) return d;
  // One budget for every channel, never past the deadlines in force here; each channel's
  // thread works under it.
  Clock::time_point end = Clock::now() + kNoticeBudget;
  if (auto left = client::TimeLeft()) end = std::min(end, Clock::now() + *left);
  std::vector<std::vector<Status>> told(channels_.size());
  auto tell = [&](size_t i) {
    client::DeadlineScope budget(end);
    told[i] = channels_[i]->Tell(events);
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < channels_.size(); ++i) others.emplace_back(tell, i);
  if (!channels_.empty()) tell(0);
  for (std::thread& t : others) t.join();

  for (size_t i = 0; i < channels_.size(); ++i) {
    const std::string name = channels_[i]->Name();
    // Events that failed alike are one problem: one message, or one cause for many commands.
    std::vector<std::pair<std::string, std::vector<Event>>> causes;
    for (size_t e = 0; e < events.size(); ++e) {
      if (told[i][e].ok()) continue;
      d.delivered[e] = false;
      const std::string cause = OneLine(told[i][e].error().Text());
      auto same = std::find_if(causes.begin(), causes.end(), [&](const auto& c) { return c.first == cause; });
      if (same == causes.end()) same = causes.insert(causes.end(), {cause, {}});
      same->second.push_back(events[e]);
    }
    d.channels.push_back({name, causes.empty() ? Status::Ok() : Status(Error(causes.front().first))});
    for (const auto& [cause, failed] : causes) {
      d.problems.push_back(name + " failed for " + whatFailed(failed) + ": " + cause);
      log_(d.problems.back());
    }
  }
  return d;
}

}  // namespace tg::fleet
