#include "fleet/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/deadline.h"
#include "client/sdk_error.h"

namespace tg::fleet {
namespace {

using namespace std::chrono_literals;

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
}  // namespace tg::fleet
