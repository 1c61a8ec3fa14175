// What each chat robot wants from a webhook notice: the message's length limit, the body's
// shape, the signature of a robot set up with signing, and how the robot says no. Chat
// services answer HTTP 200 to a message they refused, so their answer's body decides.
//
//   WebhookRequest r = BuildWebhookRequest(webhook, events, nowMs);   // signed when set up so
//   Result<client::HttpAnswer> a = client::PostJson(r.url, r.body);
//   Status took = a.ok() ? ReadRobotAnswer(webhook.format, *a) : Status(a.error());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/plain_post.h"
#include "common/result.h"
#include "config/config.h"
#include "fleet/notify.h"

namespace tg::fleet {

// The longest text each service takes in one message: WeCom 2,048 bytes, Telegram 4,096
// characters, Feishu and DingTalk 18,000 bytes (their bodies may be about 20 KB), Slack
// 4,000 characters (its advice for a readable message). The generic body has no limit.
TextLimit MessageLimit(config::WebhookFormat format);

struct WebhookRequest {
  std::string url;   // the configured URL, with DingTalk's signature added to its query
  std::string body;  // JSON
};

// The run's events as one message in the format's shape (generic: a JSON array of event
// objects, most severe first), signed with the webhook's secret at `nowMs` (milliseconds
// since the epoch) when it has one. Telegram's text goes without a parse mode, so nothing
// in it is read as markup.
WebhookRequest BuildWebhookRequest(const config::Webhook& webhook, const std::vector<Event>& events,
                                   int64_t nowMs);

// DingTalk's sign: base64 of HMAC-SHA256 keyed by the secret over "<ms>\n<secret>".
std::string DingTalkSign(std::string_view secret, int64_t timestampMs);
// Feishu's sign: base64 of HMAC-SHA256 keyed by "<s>\n<secret>" over nothing.
std::string FeishuSign(std::string_view secret, int64_t timestampSeconds);

// Ok when the robot took the message: a 2xx answer whose body says so for the services that
// answer in their body (errcode 0 for DingTalk and WeCom, code 0 for Feishu, "ok": true for
// Telegram, "ok" for Slack). Otherwise the robot's own words, e.g.
// "refused: sign not match (errcode 310000)" or "answered HTTP 400: Bad Request: chat not found".
// A signed robot's refusal of the signature or its time says what to mend: signedWithSecret tells
// whether [webhook] secret was set.
Status ReadRobotAnswer(config::WebhookFormat format, const client::HttpAnswer& answer,
                       bool signedWithSecret = false);

}  // namespace tg::fleet
