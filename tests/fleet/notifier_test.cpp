/*
 * Tests the notifier that hands one run's events to the webhook, e-mail and a notify command,
 * using a Channels fixture whose Env seams record each post, mail and command instead of sending
 * it. Send takes the events and returns a Delivery: delivered lines up with the events, channels
 * names each channel with its status, and problems repeats what was logged. The tests check how
 * each channel words the run, which events stay owed when a channel refuses or fails, and that
 * every channel's time comes from one budget bounded by any deadline already in scope.
 */
#include "fleet/notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "client/deadline.h"

namespace tg::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Two stops and a warn in one region; the first test passes them warn first to see the summary put
// the stops ahead of it.
const Event kStop1{.kind = EventKind::Stop, .instance = "i-1", .region = "r"};
const Event kStop2{.kind = EventKind::Stop, .instance = "i-2", .region = "r"};
const Event kWarn3{.kind = EventKind::Warn, .instance = "i-3", .region = "r"};

// Every channel of a file: a chat robot, e-mail and a command, each with a seam.
struct Channels {
  config::File file;
  std::ostringstream out, err;
  // Each seam takes this lock before it records, so the recordings hold together if channels are
  // called from more than one thread.
  std::mutex mu;
  std::vector<std::string> posts, mails, commands;
  // Time left on the deadline in scope at each post, or one hour when none is set, so the budget
  // test can see what bounded the post.
  std::vector<std::chrono::steady_clock::duration> leftAtPost;
  std::vector<milliseconds> commandLimits;
  // Answer every post returns; a test swaps it for a nonzero errcode to make the robot refuse
  // while the HTTP status stays 200.
  Result<client::HttpAnswer> answer = client::HttpAnswer{.status = 200, .body = R"({"errcode":0,"errmsg":"ok"})"};
  std::string failingInstance;  // the command fails for this one
  Env env{.out = out,
          .err = err,
          .post = [this](const std::string& url, const std::string& body) {
            std::lock_guard<std::mutex> lock(mu);
            posts.push_back(url + " " + body);
            leftAtPost.push_back(client::TimeLeft().value_or(std::chrono::hours(1)));
            return answer;
          },
          .runCommand = [this](const std::string&, const std::vector<std::string>& environment, milliseconds limit) {
            std::lock_guard<std::mutex> lock(mu);
            // The command runs once per event, and the second environment entry is where these
            // tests expect the TG_INSTANCE of that event.
            commands.push_back(environment[1]);
            commandLimits.push_back(limit);
            // Fails only the command whose TG_INSTANCE names failingInstance, so one event can
            // fail on this channel while the others go through.
            return environment[1] == "TG_INSTANCE=" + failingInstance ? Status(Error("exit status 3")) : Status::Ok();
          },
          .sendMail = [this](const std::string& subject, const std::string& text) {
            std::lock_guard<std::mutex> lock(mu);
            mails.push_back(subject + "|" + text);
            return Status::Ok();
          }};

  // Turns on the webhook and the notify command; e-mail is on because env.sendMail is set.
  Channels() {
    file.webhook = config::Webhook{.url = "https://oapi.example/robot/send?access_token=T0KEN",
                                   .format = config::WebhookFormat::DingTalk};
    file.notifyCommand = "/usr/local/bin/page-me";
  }
};

TEST(Notifier, EachChannelTellsTheWholeRunItsOwnWay) {
  Channels c;
  std::vector<std::string> logged;
  Notifier notifier(c.file, c.env, [&](const std::string& m) { logged.push_back(m); });
  // Events given out of severity order: the summary reorders them, the commands do not.
  Delivery d = notifier.Send({kWarn3, kStop1, kStop2});
  EXPECT_EQ(d.delivered, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(logged.empty());
  const std::string summary =
      "traffic-guard: 2 stop, 1 warn\ntraffic-guard stop: i-1 (r)\ntraffic-guard stop: i-2 (r)\n"
      "traffic-guard warn: i-3 (r)";
  ASSERT_EQ(c.posts.size(), 1u);
  // The post carries the same summary as the mail, inside the JSON content field with its newlines
  // escaped.
  EXPECT_NE(c.posts[0].find(R"("content":"traffic-guard: 2 stop, 1 warn\ntraffic-guard stop: i-1 (r)\n)"),
            std::string::npos) << c.posts[0];
  EXPECT_EQ(c.mails, std::vector<std::string>{"traffic-guard: 2 stop, 1 warn|" + summary});
  // One command per event, in the order the events were given rather than the summary's order.
  EXPECT_EQ(c.commands, (std::vector<std::string>{"TG_INSTANCE=i-3", "TG_INSTANCE=i-1", "TG_INSTANCE=i-2"}));
  ASSERT_EQ(d.channels.size(), 3u);
  // The name keeps only the start of the URL and an ellipsis, so the access token in its query
  // does not show in the name or in problems that quote it.
  EXPECT_EQ(d.channels[0].name, "webhook https://oapi.example/...");
  EXPECT_EQ(d.channels[1].name, "email");
  EXPECT_EQ(d.channels[2].name, "notify_command /usr/local/bin/page-me");
}

// A refused message leaves every event it carried owed; a command only the one it failed for.
TEST(Notifier, WhatDidNotArriveIsOwedAndToldOncePerCause) {
  Channels c;
  // Without the mail seam there is no e-mail channel, so channels[1] below is the notify command.
  c.env.sendMail = nullptr;
  // HTTP 200 with a nonzero errcode is still a refusal.
  c.answer = client::HttpAnswer{.status = 200, .body = R"({"errcode":310000,"errmsg":"sign not match"})"};
  c.failingInstance = "i-2";
  std::vector<std::string> logged;
  Notifier notifier(c.file, c.env, [&](const std::string& m) { logged.push_back(m); });
  Delivery d = notifier.Send({kStop1, kStop2});
  // An event counts as delivered only when every channel got it: i-1's command ran, yet the
  // refused post leaves it owed.
  EXPECT_EQ(d.delivered, (std::vector<bool>{false, false}));
  // The webhook's one failure covers both notices and is logged once with a hint; the command's
  // failure is logged per event it failed for.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "webhook https://oapi.example/... failed for 2 notices: refused: sign not match (errcode 310000) "
                             "(the robot signs its messages: set [webhook] secret to its signing secret)",
                        "notify_command /usr/local/bin/page-me failed for the stop of i-2: exit status 3"}));
  EXPECT_EQ(d.problems, logged);
  EXPECT_FALSE(d.channels[0].status.ok());
  EXPECT_FALSE(d.channels[1].status.ok());

  c.answer = client::HttpAnswer{.status = 200, .body = R"({"errcode":0})"};
  d = notifier.Send({kStop1, kStop2});
  // Now the post is accepted; i-2 stays owed because its command still fails.
  EXPECT_EQ(d.delivered, (std::vector<bool>{true, false}));
}

// All channels share one budget, which gives way to the deadlines already in force; a
// command's own limit gives way to both.
TEST(Notifier, ChannelsWorkWithinOneBudget) {
  Channels c;
  // A webhook timeout of 60 s does not widen what the post is given: the checks below still hold
  // it under kNoticeBudget.
  c.file.webhook->timeout = seconds(60);
  Notifier notifier(c.file, c.env, [](const std::string&) {});
  ASSERT_TRUE(notifier.Send({kStop1}).delivered[0]);
  {
    // An outer deadline two seconds away: both the post and the command must fit inside it.
    client::DeadlineScope soon(std::chrono::steady_clock::now() + seconds(2));
    ASSERT_TRUE(notifier.Send({kStop1}).delivered[0]);
  }
  ASSERT_EQ(c.leftAtPost.size(), 2u);
  ASSERT_EQ(c.commandLimits.size(), 2u);
  EXPECT_LE(c.leftAtPost[0], kNoticeBudget);
  EXPECT_GT(c.leftAtPost[0], kNoticeBudget - seconds(5));
  // With no outer deadline the command gets kCommandLimit whole.
  EXPECT_EQ(c.commandLimits[0], milliseconds(kCommandLimit));
  EXPECT_LE(c.leftAtPost[1], seconds(2));
  EXPECT_GT(c.commandLimits[1], milliseconds(0));
  // Inside the two-second scope the command's limit shrinks to what is left of it.
  EXPECT_LE(c.commandLimits[1], seconds(2));
}

}  // namespace
}  // namespace tg::fleet
