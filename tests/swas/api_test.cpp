#include "swas/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/deadline.h"
#include "client/sdk_error.h"

namespace tg::swas {
namespace {

using namespace std::chrono_literals;

Error sdkError(int64_t status, const std::string& code) {
  return client::AsError(client::NewSDKError(
      Map{{"code", code}, {"message", "m"}, {"data", Map{{"statusCode", status}}}}));
}

TEST(WorthRetrying, ThrottlingAndServerFailuresOnly) {
  EXPECT_TRUE(WorthRetrying(sdkError(400, "Throttling.User")));
  EXPECT_TRUE(WorthRetrying(sdkError(503, "ServiceUnavailable")));
  EXPECT_TRUE(WorthRetrying(Error("Post \"https://x/\": connection refused")));
  EXPECT_FALSE(WorthRetrying(sdkError(400, "IncorrectInstanceStatus")));
  EXPECT_FALSE(WorthRetrying(sdkError(403, "Forbidden.RAM")));
}

// A listing whose ids carry line breaks: each id reaches the rest of the tool as one line,
// and its status as a value.
TEST(RegionApi, IdsFromTheServiceAreOneLine) {
  client::Client client;
  RegionApi api(
      client, "cn-hongkong",
      [](client::Client&, const client::Params&, const client::OpenApiRequest&,
         const client::RuntimeOptions&) -> Result<Map> {
        return Map{{"body", Map{{"TotalCount", int64_t{2}},
                                {"Instances", List{Map{{"InstanceId", "i-1\r\nforged"}, {"Status", "Stopped"}},
                                                   Map{{"InstanceId", "i-2\\x0a"}, {"Status", "Exploding"}}}}}}};
      },
      [](int64_t) {});
  Result<Discovery> found = api.ListInstances();
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->ids, (std::vector<std::string>{"i-1\\x0d\\x0aforged", "i-2\\\\x0a"}));
  EXPECT_EQ(found->status.at(found->ids[0]), InstanceStatus::Stopped);
  EXPECT_EQ(found->status.at(found->ids[1]), InstanceStatus::Unknown);
}

// A call the gate holds back is neither made nor retried, and its error comes back as given.
TEST(RegionApi, GateRefusalIsFinal) {
  client::Client client;
  int calls = 0, asked = 0;
  RegionApi api(
      client, "cn-hongkong",
      [&](client::Client&, const client::Params&, const client::OpenApiRequest&,
          const client::RuntimeOptions&) -> Result<Map> {
        ++calls;
        return Map{};
      },
      [](int64_t) {},
      CallGate{.admit = [&](const std::string& action) -> Status {
        ++asked;
        EXPECT_EQ(action, "StopInstances");
        return Error("held");
      }});
  Status s = api.StopInstances({"i-1"}, "tg-1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "held");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(asked, 1);
}

// A throttled call waits a second before its retry: the first back-off draw is always 0 and
// throttling raises it. The wait only starts when the run's deadline leaves more than it;
// otherwise the throttling comes back at once, never slept on.
TEST(RegionApi, ThrottledCallWaitsOnlyInsideTheDeadline) {
  const Error throttled = client::AsError(client::NewSDKError(
      Map{{"code", "Throttling.User"}, {"message", "m"}, {"data", Map{{"statusCode", int64_t{400}}}}}));
  struct Row {
    const char* why;
    std::chrono::steady_clock::duration left;
    int calls;
    std::vector<int64_t> sleeps;
  } rows[] = {
      {"room for the wait: retried after it", 1h, 2, {1}},
      {"the wait would reach the deadline: given up", 500ms, 1, {}},
  };
  for (const Row& row : rows) {
    client::DeadlineScope deadline(std::chrono::steady_clock::now() + row.left);
    int calls = 0;
    std::vector<int64_t> sleeps;
    client::Client client;
    RegionApi api(
        client, "cn-hongkong",
        [&](client::Client&, const client::Params&, const client::OpenApiRequest&,
            const client::RuntimeOptions&) -> Result<Map> {
          if (++calls == 1) return throttled;
          return Map{{"body", Map{{"RequestId", "R"}}}};
        },
        [&](int64_t s) { sleeps.push_back(s); });
    Status s = api.StopInstances({"i-1"}, "tg-1");
    EXPECT_EQ(calls, row.calls) << row.why;
    EXPECT_EQ(sleeps, row.sleeps) << row.why;
    if (row.calls == 1) {
      ASSERT_FALSE(s.ok()) << row.why;
      EXPECT_EQ(s.error().Sdk(), throttled.Sdk()) << row.why;  // the service's own refusal
    } else {
      EXPECT_TRUE(s.ok()) << row.why;
    }
  }
}

}  // namespace
}  // namespace tg::swas
