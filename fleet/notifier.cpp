#include "fleet/notifier.h"

#include <algorithm>

#include "client/deadline.h"
#include "client/plain_post.h"
#include "fleet/report.h"

namespace tg::fleet {
namespace {

std::string failedFor(const Event& event) {
  return " failed for the " + std::string(EventName(event.kind)) + " of " + event.instance + ": ";
}

}  // namespace

bool Notifier::Send(const Event& event) {
  bool delivered = true;
  if (file_.webhook) delivered = post(event);
  if (file_.notifyCommand) delivered = runCommand(event) && delivered;
  return delivered;
}

bool Notifier::post(const Event& event) {
  if (webhookDown_) {
    ++skipped_;
    return false;
  }
  const config::Webhook& webhook = *file_.webhook;
  client::DeadlineScope own(std::chrono::steady_clock::now() + webhook.timeout);
  const std::string body = WebhookBody(webhook, event);
  Status s = env_.post ? env_.post(webhook.url, body) : client::PostJson(webhook.url, body);
  if (s.ok()) return true;
  webhookDown_ = true;
  problem("webhook " + client::MaskUrl(webhook.url) + failedFor(event) + OneLine(s.error().Text()));
  return false;
}

bool Notifier::runCommand(const Event& event) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(kCommandLimit));
  if (auto left = client::TimeLeft()) {
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  auto run = env_.runCommand ? env_.runCommand : RunNotifyCommand;
  Status s = run(*file_.notifyCommand, CommandEnvironment(event), limit);
  if (s.ok()) return true;
  problem("notify_command " + *file_.notifyCommand + failedFor(event) + OneLine(s.error().Text()));
  return false;
}

void Notifier::Finish() {
  if (skipped_ > 0) {
    problem(std::to_string(skipped_) + " more webhook notification(s) not sent after the failure");
  }
}

void Notifier::problem(const std::string& text) {
  problems.push_back(text);
  log_(text);
}

}  // namespace tg::fleet
