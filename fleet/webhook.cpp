/*
 * Turns a run's events into a webhook request for a configured robot and interprets the robot's
 * answer. BuildWebhookRequest takes its body from body(), which fits a Summary within MessageLimit
 * for the format. When a secret is set, a DingTalk request is signed in its URL and a Feishu
 * request in its body. ReadRobotAnswer combines the HTTP status with each robot's own success
 * field into Ok or an Error fit for a log line. Any text the robot returned passes through
 * words(), which reduces it to one line of at most 300 bytes.
 */
#include "fleet/webhook.h"

#include "client/crypto.h"
#include "common/escape.h"
#include "common/json.h"
#include "common/text.h"
#include "common/value.h"
#include "fleet/report.h"

namespace tg::fleet {
namespace {

using config::WebhookFormat;

// A robot's answer goes into a log line; no robot needs more than this to say what went
// wrong, and an error page from a gateway in front of it would drown the line.
constexpr size_t kLongestRobotWords = 300;

Value number(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

Value genericEvent(const Event& e) {
  Map event{{"event", EventName(e.kind)},  {"instance", e.instance},
            {"region", e.region},          {"remaining", number(e.remaining)},
            {"total", number(e.total)},    {"threshold", number(e.threshold)},
            {"message", EventMessage(e)}};
  // The detail key is present only when there is a detail to show.
  if (!e.detail.empty()) event["detail"] = e.detail;
  return event;
}

std::string base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string signedDingTalkUrl(const std::string& url, std::string_view secret, int64_t nowMs) {
  std::string signedUrl = url;
  // Any fragment is cut off and appended again, so the new query parameters land before '#'. For
  // example, "...?t=a#f" becomes "...?t=a&timestamp=…&sign=…#f".
  const size_t hash = signedUrl.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = signedUrl.substr(hash);
    signedUrl.resize(hash);
  }
  signedUrl += signedUrl.find('?') == std::string::npos ? "?" : "&";
  signedUrl += "timestamp=" + std::to_string(nowMs) + "&sign=";
  // The base64 signature can contain characters that are not allowed in a query value, so it is
  // percent-encoded.
  AppendPercentEncoded(signedUrl, DingTalkSign(secret, nowMs), "%20");
  return signedUrl + fragment;
}

Value body(const config::Webhook& w, const std::vector<Event>& events, int64_t nowMs) {
  const std::string text = Summary(events, MessageLimit(w.format));
  switch (w.format) {
    case WebhookFormat::Slack:
      return Map{{"text", text}};
    case WebhookFormat::DingTalk:
    case WebhookFormat::WeCom:
      return Map{{"msgtype", "text"}, {"text", Map{{"content", text}}}};
    case WebhookFormat::Feishu: {
      Map feishu{{"msg_type", "text"}, {"content", Map{{"text", text}}}};
      if (w.secret) {
        // Feishu signs whole seconds and sends the timestamp as a string, whereas DingTalk uses
        // milliseconds.
        const int64_t seconds = nowMs / 1000;
        feishu["timestamp"] = std::to_string(seconds);
        feishu["sign"] = FeishuSign(*w.secret, seconds);
      }
      return feishu;
    }
    case WebhookFormat::Telegram:
      // Without a configured chatId, chat_id is sent as an empty string.
      return Map{{"chat_id", w.chatId.value_or("")}, {"text", text}};
    case WebhookFormat::Generic: {
      List list;
      // The Generic format ignores the summary text and sends one object per event, most severe
      // first.
      for (const Event& e : MostSevereFirst(events)) list.push_back(genericEvent(e));
      return list;
    }
  }
  return Value();
}

// The robot's words, kept to one short line.
std::string words(std::string_view text) {
  // The text is made valid UTF-8 and reduced to one line before the length check, so the limit
  // applies to what is logged.
  std::string line = OneLine(ToValidUtf8(text));
  if (line.size() <= kLongestRobotWords) return line;
  size_t end = kLongestRobotWords;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end) + "…";
}

const Value* field(const Value& answer, const char* name) {
  // An answer that is not a JSON object has no fields to find.
  const Map* map = answer.As<Map>();
  if (map == nullptr) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

std::string textOf(const Value* v) {
  if (v == nullptr) return {};
  if (const std::string* s = v->As<std::string>()) return *s;
  // A field that is not a string, such as a numeric code, is rendered in PrintForm.
  return PrintForm(*v);
}

// What a robot said of a message it did not take: its reason and code, or, when it named
// no code, what it answered instead.
struct Refusal {
  std::string text;
  bool coded = false;
};

// DingTalk, WeCom and Feishu put a number in the body: 0 took the message, anything else
// refused it, with the reason beside it. Nothing when the message was taken.
std::optional<Refusal> refusal(const Value& answer,
                               std::initializer_list<std::pair<const char*, const char*>> names) {
  // The name pairs are tried in order, and the first code field present decides the outcome.
  // Feishu is checked for code/msg and then StatusCode/StatusMessage.
  for (const auto& [codeName, messageName] : names) {
    const Value* code = field(answer, codeName);
    if (code == nullptr) continue;
    if (WholeNumber(*code) == 0) return std::nullopt;
    return Refusal{words(textOf(field(answer, messageName))) + " (" + codeName + " " + words(textOf(code)) + ")",
                   true};
  }
  // When no code field is found, the Refusal is uncoded and carries the whole answer, since it
  // does not show the message was taken.
  return Refusal{"the answer does not say whether the message was taken: " + words(PrintForm(answer))};
}

// DingTalk and Feishu robots with signing turned on refuse, in these words, a message sent
// without the signature, with a wrong one, or from a clock far off theirs.
std::string signingHint(std::string_view said, bool signedWithSecret) {
  const std::string lower = ToLowerAscii(std::string(said));
  bool aboutSigning = false;
  // Matching is done on the lowercased text, so case does not matter.
  for (std::string_view words : {"sign not match", "sign match fail", "invalid timestamp"}) {
    aboutSigning = aboutSigning || lower.find(words) != std::string::npos;
  }
  if (!aboutSigning) return "";
  return signedWithSecret
             ? " (check that [webhook] secret is the robot's signing secret, and this machine's clock)"
             : " (the robot signs its messages: set [webhook] secret to its signing secret)";
}

}  // namespace

TextLimit MessageLimit(WebhookFormat format) {
  switch (format) {
    // Each format gets its own size limit, with utf16 set for Telegram and Slack; Generic gets the
    // default TextLimit.
    case WebhookFormat::WeCom: return {.size = 2048};
    case WebhookFormat::Telegram: return {.size = 4096, .utf16 = true};
    case WebhookFormat::Feishu:
    case WebhookFormat::DingTalk: return {.size = 18000};
    case WebhookFormat::Slack: return {.size = 4000, .utf16 = true};
    case WebhookFormat::Generic: return {};
  }
  return {};
}

std::string DingTalkSign(std::string_view secret, int64_t timestampMs) {
  // HMAC-SHA256 is keyed with the secret over "<timestamp ms>\n<secret>", and the result is
  // base64.
  const std::string toSign = std::to_string(timestampMs) + "\n" + std::string(secret);
  return base64(client::crypto::Hmac(client::crypto::DigestKind::kSha256, secret, toSign));
}

std::string FeishuSign(std::string_view secret, int64_t timestampSeconds) {
  const std::string key = std::to_string(timestampSeconds) + "\n" + std::string(secret);
  // Here the key is "<timestamp s>\n<secret>" itself and the message is empty, which differs from
  // DingTalk.
  return base64(client::crypto::Hmac(client::crypto::DigestKind::kSha256, key, ""));
}

WebhookRequest BuildWebhookRequest(const config::Webhook& webhook, const std::vector<Event>& events,
                                   int64_t nowMs) {
  WebhookRequest r{.url = webhook.url, .body = WriteJson(body(webhook, events, nowMs)).value()};
  // Only DingTalk changes the URL; every other format posts to the configured URL as it stands.
  if (webhook.format == WebhookFormat::DingTalk && webhook.secret) {
    r.url = signedDingTalkUrl(webhook.url, *webhook.secret, nowMs);
  }
  return r;
}

Status ReadRobotAnswer(WebhookFormat format, const client::HttpAnswer& answer, bool signedWithSecret) {
  // Any 2xx status counts as HTTP success.
  const bool success = answer.status >= 200 && answer.status <= 299;
  const std::string http = "answered HTTP " + std::to_string(answer.status);
  switch (format) {
    case WebhookFormat::Generic:
      return success ? Status::Ok() : Status(Error(http));
    case WebhookFormat::Slack: {
      // Slack answers "ok", or a short error code such as "invalid_token" or "no_service".
      const std::string said = words(answer.body);
      // Slack succeeds only when the answer, reduced to one line, is exactly "ok".
      if (success && said == "ok") return Status::Ok();
      if (said.empty()) return Error(success ? "the answer is empty, not \"ok\"" : http);
      return Error(success ? "refused: " + said : http + ": " + said);
    }
    case WebhookFormat::Telegram: {
      Result<Value> parsed = ParseJson(answer.body);
      const Value* ok = parsed.ok() ? field(*parsed, "ok") : nullptr;
      // Telegram needs both a 2xx status and a JSON boolean "ok" that is true.
      if (success && ok != nullptr && ok->Is<bool>() && *ok->As<bool>()) return Status::Ok();
      const std::string said = parsed.ok() ? words(textOf(field(*parsed, "description"))) : "";
      if (said.empty()) return Error(success ? "the answer does not say the message was taken" : http);
      return Error((success ? "refused" : http) + ": " + said);
    }
    case WebhookFormat::DingTalk:
    case WebhookFormat::WeCom:
    case WebhookFormat::Feishu: {
      Result<Value> parsed = ParseJson(answer.body);
      if (!parsed.ok()) return Error(success ? "the answer is not JSON: " + words(answer.body) : http);
      std::optional<Refusal> refused =
          format == WebhookFormat::Feishu ? refusal(*parsed, {{"code", "msg"}, {"StatusCode", "StatusMessage"}})
                                          : refusal(*parsed, {{"errcode", "errmsg"}});
      // On a non-2xx status, the robot's text is added only when it named a code.
      if (!success) return Error(refused && refused->coded ? http + ": " + refused->text : http);
      if (!refused) return Status::Ok();
      // A 2xx answer that names no code is reported without "refused", since it may not be a
      // refusal.
      if (!refused->coded) return Error(refused->text);
      // The signing hint is appended only when the refusal text matches the known signing phrases.
      return Error("refused: " + refused->text + signingHint(refused->text, signedWithSecret));
    }
  }
  return Error(http);
}

}  // namespace tg::fleet
