#include "fleet/notify.h"

#include "common/json.h"
#include "common/process.h"
#include "common/value.h"
#include "fleet/report.h"

namespace tg::fleet {
namespace {

std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("?");
}

Value number(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

}  // namespace

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::Warn: return "warn";
    case EventKind::Below: return "below";
    case EventKind::Stop: return "stop";
    case EventKind::Start: return "start";
    case EventKind::Halt: return "halt";
    case EventKind::Error: return "error";
  }
  return "error";
}

std::string EventMessage(const Event& e) {
  // A region's own trouble (its instances could not be listed) names no instance.
  std::string text = "traffic-guard " + std::string(EventName(e.kind)) + ": " +
                     (e.instance == kRegionItself ? "region " + e.region : e.instance + " (" + e.region + ")");
  if (e.remaining) {
    text += " has " + amount(e.remaining) + " left of " + amount(e.total) + ", threshold " +
            amount(e.threshold);
    if (const std::string overage = OverageText(e.overflow); !overage.empty()) text += ", " + overage;
    if (e.forecast) text += ", " + ForecastText(*e.forecast);
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::string WebhookBody(const config::Webhook& webhook, const Event& e) {
  const std::string message = EventMessage(e);
  Value body;
  switch (webhook.format) {
    case config::WebhookFormat::Slack:
      body = Map{{"text", message}};
      break;
    case config::WebhookFormat::DingTalk:
    case config::WebhookFormat::WeCom:
      body = Map{{"msgtype", "text"}, {"text", Map{{"content", message}}}};
      break;
    case config::WebhookFormat::Feishu:
      body = Map{{"msg_type", "text"}, {"content", Map{{"text", message}}}};
      break;
    case config::WebhookFormat::Telegram:
      body = Map{{"chat_id", webhook.chatId.value_or("")}, {"text", message}};
      break;
    case config::WebhookFormat::Generic: {
      Map generic{{"event", EventName(e.kind)},  {"instance", e.instance},
                  {"region", e.region},          {"remaining", number(e.remaining)},
                  {"total", number(e.total)},    {"threshold", number(e.threshold)},
                  {"message", message}};
      if (!e.detail.empty()) generic["detail"] = e.detail;
      body = std::move(generic);
      break;
    }
  }
  return WriteJson(body).value();
}

std::vector<std::string> CommandEnvironment(const Event& e) {
  auto n = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return {"TG_EVENT=" + std::string(EventName(e.kind)),          "TG_INSTANCE=" + e.instance,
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
