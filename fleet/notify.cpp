#include "fleet/notify.h"

#include "common/json.h"
#include "common/process.h"
#include "common/value.h"

namespace tg::fleet {
namespace {

std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("?");
}

Value number(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

}  // namespace

std::string EventMessage(const Event& e) {
  // A region's own trouble (its instances could not be listed) names no instance.
  std::string text = "traffic-guard " + e.kind + ": " +
                     (e.instance == "*" ? "region " + e.region : e.instance + " (" + e.region + ")");
  if (e.remaining) {
    text += " has " + amount(e.remaining) + " left of " + amount(e.total) + ", threshold " +
            amount(e.threshold);
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::string WebhookBody(const config::Webhook& webhook, const Event& e) {
  const std::string message = EventMessage(e);
  Value body;
  if (webhook.format == "slack") {
    body = Map{{"text", message}};
  } else if (webhook.format == "dingtalk" || webhook.format == "wecom") {
    body = Map{{"msgtype", "text"}, {"text", Map{{"content", message}}}};
  } else if (webhook.format == "feishu") {
    body = Map{{"msg_type", "text"}, {"content", Map{{"text", message}}}};
  } else if (webhook.format == "telegram") {
    body = Map{{"chat_id", webhook.chatId.value_or("")}, {"text", message}};
  } else {
    Map generic{{"event", e.kind},           {"instance", e.instance},
                {"region", e.region},        {"remaining", number(e.remaining)},
                {"total", number(e.total)},  {"threshold", number(e.threshold)},
                {"message", message}};
    if (!e.detail.empty()) generic["detail"] = e.detail;
    body = std::move(generic);
  }
  return WriteJson(body).value();
}

std::vector<std::string> CommandEnvironment(const Event& e) {
  auto n = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return {"TG_EVENT=" + e.kind,          "TG_INSTANCE=" + e.instance,
          "TG_REGION=" + e.region,       "TG_REMAINING=" + n(e.remaining),
          "TG_TOTAL=" + n(e.total),      "TG_THRESHOLD=" + n(e.threshold),
          "TG_MESSAGE=" + EventMessage(e), "TG_DETAIL=" + e.detail};
}

Status RunNotifyCommand(const std::string& path, const std::vector<std::string>& extra,
                        std::chrono::milliseconds limit) {
  // Standard output may carry the run's JSON document; TG_ names are ours alone, never
  // inherited half-set.
  return RunProcess({.program = path,
                     .standardInput = StreamPlan::kNullDevice,
                     .standardOutput = StreamPlan::kOntoStandardError,
                     .standardError = StreamPlan::kInherit,
                     .dropPrefix = "TG_",
                     .extraEnvironment = extra,
                     .ownProcessGroup = true,
                     .limit = limit});
}

}  // namespace tg::fleet
