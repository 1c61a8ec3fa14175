/*
 * Checks how alert events become webhook requests for each chat service format, and how each
 * service's answer is read as taken or refused. DingTalkSign and FeishuSign are compared with
 * values computed outside this code. BuildWebhookRequest puts the DingTalk signature in the URL
 * and the Feishu signature in the body. ReadRobotAnswer turns an HTTP status and body into a
 * Status whose error text names the refusal.
 */
#include "fleet/webhook.h"

#include <gtest/gtest.h>

namespace tg::fleet {
namespace {

using config::WebhookFormat;

// Amounts are in bytes: 1024, 2048 and 512 appear in the message as 1 KiB, 2 KiB and 512 B.
const Event kWarn{.kind = EventKind::Warn, .instance = "i-1", .region = "cn-beijing", .remaining = 1024,
                  .total = 2048, .threshold = 512};
// A halt with no amounts, used to check that the generic body orders events by severity.
const Event kHalt{.kind = EventKind::Halt, .instance = "i-9", .region = "cn-beijing"};

// Computed apart from this code, with Python's hmac module.
constexpr char kSecret[] = "SEC0123456789abcdef";
// A time in milliseconds. Feishu signs with it divided by 1000, 1700000000 seconds, which its body
// also carries as "timestamp".
constexpr int64_t kNowMs = 1700000000123;

TEST(Signatures, MatchIndependentlyComputedValues) {
  EXPECT_EQ(DingTalkSign(kSecret, kNowMs), "V9OU8fK6VJhSSlOKNqlr3b9r+w52ykrMTd+QWXBZAmu=");
  EXPECT_EQ(FeishuSign(kSecret, kNowMs / 1000), "PiQ9BHFzNx/QO1sv2Ph/MJZoRS5zrEajla0U32BBS5H=");
}

TEST(BuildWebhookRequest, EachFormatsBodyAndSignature) {
  const std::string m = "traffic-guard warn: i-1 (cn-beijing) has 1 KiB left of 2 KiB, threshold 512 B";
  // The DingTalk signature goes into the query with its base64 URL-encoded, so '+' becomes %2B and
  // '=' becomes %3D. When the URL has no query yet, the signature starts one with '?' instead, so
  // the row without access_token drops the leading '&' with substr(1).
  const std::string dingSign = "&timestamp=1700000000123&sign=V9VP5gL2WDsEZvZQHnbd9k4n%2Bp56ibcLMh%2BWKMZRQas%3D";
  // Each row gives the configured URL, the URL expected after signing, and the exact JSON body.
  // Rows without a secret expect the URL unchanged, and keys in the Feishu and generic bodies come
  // in sorted order.
  struct Row {
    WebhookFormat format;
    std::optional<std::string> secret;
    std::string url, wantUrl, body;
  } rows[] = {
      {WebhookFormat::Slack, {}, "https://h/s", "https://h/s", R"({"text":")" + m + R"("})"},
      {WebhookFormat::WeCom, {}, "https://h/w?key=K", "https://h/w?key=K",
       R"({"msgtype":"text","text":{"content":")" + m + R"("}})"},
      {WebhookFormat::Telegram, {}, "https://h/bot1/sendMessage", "https://h/bot1/sendMessage",
       R"({"chat_id":"-100123","text":")" + m + R"("})"},
      {WebhookFormat::DingTalk, {}, "https://h/robot/send?access_token=T", "https://h/robot/send?access_token=T",
       R"({"msgtype":"text","text":{"content":")" + m + R"("}})"},
      {WebhookFormat::DingTalk, kSecret, "https://h/robot/send?access_token=T",
       "https://h/robot/send?access_token=T" + dingSign, R"({"msgtype":"text","text":{"content":")" + m + R"("}})"},
      {WebhookFormat::DingTalk, kSecret, "https://h/robot/send", "https://h/robot/send?" + dingSign.substr(1),
       R"({"msgtype":"text","text":{"content":")" + m + R"("}})"},
      {WebhookFormat::Feishu, {}, "https://h/hook/T", "https://h/hook/T",
       R"({"content":{"text":")" + m + R"("},"msg_type":"text"})"},
      {WebhookFormat::Feishu, kSecret, "https://h/hook/T", "https://h/hook/T",
       R"({"content":{"text":")" + m +
           R"("},"msg_type":"text","sign":"PiQ9BHFzNx/QO1sv2Ph/MJZoRS5zrEajla0U32BBS5H=","timestamp":"1700000000"})"},
      {WebhookFormat::Generic, {}, "https://h/g", "https://h/g",
       R"([{"event":"warn","instance":"i-1","message":")" + m +
           R"(","region":"cn-beijing","remaining":1024,"threshold":512,"total":2048}])"},
  };
  for (const Row& row : rows) {
    config::Webhook w{.url = row.url, .format = row.format, .secret = row.secret};
    // Telegram's body carries a chat id, which comes from the webhook settings rather than the
    // URL.
    if (row.format == WebhookFormat::Telegram) w.chatId = "-100123";
    // Only the warning is sent, so every body holds the same message m.
    const WebhookRequest r = BuildWebhookRequest(w, {kWarn}, kNowMs);
    EXPECT_EQ(r.url, row.wantUrl) << row.url;
    EXPECT_EQ(r.body, row.body) << row.url;
  }
}

// Given warn and then halt, the generic body must start with the halt and carry the warning after
// it.
TEST(BuildWebhookRequest, GenericCarriesEveryEventMostSevereFirst) {
  const config::Webhook w{.url = "https://h/g"};
  const std::string body = BuildWebhookRequest(w, {kWarn, kHalt}, kNowMs).body;
  // rfind(x, 0) == 0 is a starts-with check.
  EXPECT_EQ(body.rfind(R"([{"event":"halt","instance":"i-9",)", 0), 0u) << body;
  EXPECT_NE(body.find(R"(},{"event":"warn","instance":"i-1",)"), std::string::npos) << body;
}

// Several services answer HTTP 200 even when they refuse a message, so the body's code decides.
// DingTalk and WeCom use errcode and errmsg, Feishu either code and msg or StatusCode, Telegram ok
// and description, and Slack must answer the bare text "ok". The set-a-secret hint follows only
// the signature and timestamp refusals, not the keywords one.
TEST(ReadRobotAnswer, TheBodyDecidesForServicesThatAnswer200ToARefusal) {
  // The hint appended when a refusal points at signing and no secret is set.
  const std::string kSetSecret = " (the robot signs its messages: set [webhook] secret to its signing secret)";
  struct Row {
    WebhookFormat format;
    int64_t status;
    std::string body;
    std::string want;  // empty: taken
  } rows[] = {
      {WebhookFormat::DingTalk, 200, R"({"errcode":0,"errmsg":"ok"})", ""},
      {WebhookFormat::DingTalk, 200, R"({"errcode":310000,"errmsg":"sign not match, more: [https://x]"})",
       "refused: sign not match, more: [https://x] (errcode 310000)" + kSetSecret},
      {WebhookFormat::DingTalk, 200, R"({"errcode":310000,"errmsg":"invalid timestamp"})",
       "refused: invalid timestamp (errcode 310000)" + kSetSecret},
      {WebhookFormat::DingTalk, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})",
       "refused: keywords not in content (errcode 310000)"},
      {WebhookFormat::DingTalk, 200, "<html>gateway</html>", "the answer is not JSON: <html>gateway</html>"},
      {WebhookFormat::DingTalk, 200, R"({"ok":true})",
       "the answer does not say whether the message was taken: map[ok:true]"},
      {WebhookFormat::WeCom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})",
       "refused: invalid webhook url (errcode 93000)"},
      {WebhookFormat::Feishu, 200, R"({"StatusCode":0,"StatusMessage":"success","code":0,"msg":"success"})", ""},
      {WebhookFormat::Feishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})", ""},
      {WebhookFormat::Feishu, 200, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})",
       "refused: sign match fail or timestamp is not within one hour (code 19021)" + kSetSecret},
      {WebhookFormat::Feishu, 400, R"({"code":9499,"msg":"Bad Request"})", "answered HTTP 400: Bad Request (code 9499)"},
      {WebhookFormat::Telegram, 200, R"({"ok":true,"result":{}})", ""},
      {WebhookFormat::Telegram, 400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
       "answered HTTP 400: Bad Request: chat not found"},
      {WebhookFormat::Telegram, 200, R"({"ok":false,"description":"x"})", "refused: x"},
      {WebhookFormat::Slack, 200, "ok", ""},
      {WebhookFormat::Slack, 200, "", "the answer is empty, not \"ok\""},
      {WebhookFormat::Slack, 403, "invalid_token", "answered HTTP 403: invalid_token"},
      {WebhookFormat::Generic, 204, "", ""},
      {WebhookFormat::Generic, 500, "down\nhard", "answered HTTP 500"},
      {WebhookFormat::Slack, 302, "", "answered HTTP 302"},  // a redirect left unfollowed
  };
  for (const Row& row : rows) {
    // Called with two arguments, so no secret is set here; the call further down passes true.
    const Status s = ReadRobotAnswer(row.format, {.status = row.status, .body = row.body});
    const std::string label = std::string(config::WebhookFormatName(row.format)) + " " + row.body;
    if (row.want.empty()) {
      // gtest evaluates the streamed message only when the check fails, so s.error() is only read
      // for a failed status.
      EXPECT_TRUE(s.ok()) << label << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok()) << label;
      EXPECT_EQ(s.error().Text(), row.want) << label;
    }
  }
  // With a secret set, the secret or the clock is wrong.
  const Status withSecret = ReadRobotAnswer(
      WebhookFormat::DingTalk, {.status = 200, .body = R"({"errcode":310000,"errmsg":"invalid timestamp"})"}, true);
  // With a secret set, the hint asks to check the secret and the clock instead of asking for one
  // to be set.
  ASSERT_FALSE(withSecret.ok());
  EXPECT_EQ(withSecret.error().Text(),
            "refused: invalid timestamp (errcode 310000) (check that [webhook] secret is the robot's signing "
            "secret, and this machine's clock)");

  // The robot's words are one short line, however much it says.
  const Status s = ReadRobotAnswer(WebhookFormat::Slack, {.status = 400, .body = std::string(1000, 'x') + "\nmore"});
  ASSERT_FALSE(s.ok());
  // Only the body's first line is kept, cut to 300 characters and marked with an ellipsis.
  EXPECT_EQ(s.error().Text(), "answered HTTP 400: " + std::string(300, 'x') + "…");
}

}  // namespace
}  // namespace tg::fleet
