/*
 * Drives Client::DoRequest through its hooks. A fake exchange answers from a reply script and
 * records each request and runtime map, the sleep hook records back-off seconds, and the random
 * source returns the largest draw allowed. This shows how many attempts run, which failures are
 * retried and what each attempt receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/runtime.h"
#include "client/sdk_error.h"

namespace tg::client {
namespace {

// What the fake exchange answers: an HTTP response, or a transport failure when error is set.
struct Reply {
  int64_t status = 200;
  std::string body = "{}";
  // When this is set, the attempt fails with this text, and status and body are ignored.
  OptString error;
};

class DoRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config{.AccessKeyId = "test-id", .AccessKeySecret = "test-secret",
                  .Endpoint = "127.0.0.1"};
    ASSERT_TRUE(client.Init(&config).ok());
    client.exchange = [this](transport::Request& request,
                             const Map& runtime) -> Result<transport::Response> {
      requests.push_back(request);
      runtimes.push_back(runtime);
      // Attempt k gets replies[k-1] until the script runs out, and after that the last reply
      // repeats; with a single reply, every attempt gets it.
      const Reply& r = replies.at(std::min(requests.size(), replies.size()) - 1);
      if (r.error) return Error(*r.error);
      return transport::Response{.Body = std::make_shared<StringStream>(r.body),
                                 .StatusCode = r.status,
                                 .Headers = {{"content-type", "application/json"}}};
    };
    client.sleep = [this](int64_t seconds) { sleeps.push_back(seconds); };
    // bound - 1 is the largest value below bound, so each back-off comes out at its maximum.
    client.randomBelow = [](int64_t bound) { return bound - 1; };
  }

  Client client;
  Params params{.Action = "ListInstancesTrafficPackages", .Version = "2020-06-01",
                .Protocol = "HTTPS", .Pathname = "/", .Method = "POST", .AuthType = "AK",
                .BodyType = "json", .ReqBodyType = "json", .Style = "RPC"};
  OpenApiRequest request{.Query = StringMap{{"RegionId", "cn-hongkong"}}};
  std::vector<Reply> replies;
  std::vector<transport::Request> requests;
  std::vector<Map> runtimes;
  std::vector<int64_t> sleeps;
};

// Validation fails with a plain error rather than an SDKError, and no request is sent, even with
// Autoretry on.
TEST_F(DoRequestTest, ValidationFailureEndsTheCallBeforeAnyAttempt) {
  params.Action.reset();
  params.Version.reset();
  Result<Map> r = client.DoRequest(params, request, RuntimeOptions{.Autoretry = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "action should be setted");
  EXPECT_EQ(r.error().Sdk(), nullptr);
  EXPECT_TRUE(requests.empty());
}

// The second reply would succeed, but unset options allow only one attempt.
TEST_F(DoRequestTest, ServerErrorWithUnsetOptionsComesBackAfterOneAttempt) {
  replies = {{.status = 503, .body = R"({"Code":"ServiceUnavailable"})"}, {}};
  Result<Map> r = client.DoRequest(params, request, RuntimeOptions{});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().Sdk(), nullptr);
  EXPECT_EQ(r.error().Sdk()->StatusCode, 503);
  EXPECT_EQ(r.error().Sdk()->Code, "ServiceUnavailable");
  EXPECT_EQ(requests.size(), 1u);
}

// Under Autoretry's defaults a failure gets 4 attempts. A 403 is returned after one attempt, and
// the 502 case stops at the success.
TEST_F(DoRequestTest, AutoretryRepeatsServerAndTransportFailuresOnly) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    size_t wantAttempts;
  } cases[] = {
      {"5xx four times", {{.status = 500, .body = R"({"Code":"InternalError"})"}}, 4},
      {"transport failure four times", {{.error = "connection refused"}}, 4},
      {"4xx once", {{.status = 403, .body = R"({"Code":"Forbidden"})"}}, 1},
      {"success after a 502",
       {{.status = 502, .body = R"({"Code":"BadGateway"})"}, {.body = R"({"ok":true})"}}, 2},
  };
  for (auto& c : cases) {
    replies = c.replies;
    // sleeps is not cleared between cases, so the check below covers every case.
    requests.clear();
    (void)client.DoRequest(params, request, RuntimeOptions{.Autoretry = true});
    EXPECT_EQ(requests.size(), c.wantAttempts) << c.name;
  }
  EXPECT_TRUE(sleeps.empty()) << "back-off policy \"no\" never sleeps";
}

// Worked with period 2: retry 1 draws below 1, so 0; retry 2 draws 2 below bound 3, sleeping 4;
// retry 3 draws 6 below bound 7, sleeping 12.
TEST_F(DoRequestTest, LastAttemptsErrorAndBackoffSleeps) {
  replies = {{.error = "refused 1"}, {.error = "refused 2"}, {.error = "refused 3"},
             {.error = "refused 4"}};
  Result<Map> r = client.DoRequest(
      params, request,
      RuntimeOptions{.Autoretry = true, .BackoffPolicy = "yes", .BackoffPeriod = 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(requests.size(), 4u);
  // The loop adds no text of its own to what the exchange (through the response half) said.
  EXPECT_EQ(r.error().Text(), "refused 4");
  // randomBelow answers bound - 1: the largest sleeps the policy allows; none before retry 1.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{4, 12}));
}

// MaxAttempts 1 gives two attempts. The runtime map each attempt gets equals BuildRuntimeMap for
// these options and this client, including the client's ReadTimeout of 5000.
TEST_F(DoRequestTest, EveryAttemptGetsTheSameRuntimeMapAndAFreshRequest) {
  replies = {{.error = "down"}};
  client.ReadTimeout = 5000;
  const RuntimeOptions options{.Autoretry = true, .MaxAttempts = 1, .HttpsProxy = ""};
  (void)client.DoRequest(params, request, options);
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_TRUE(runtimes[0] == BuildRuntimeMap(options, client)) << PrintForm(runtimes[0]);
  EXPECT_TRUE(runtimes[1] == runtimes[0]);
  // ...but not the same request: each retry is signed afresh.
  EXPECT_NE(requests[0].Headers.at("x-acs-signature-nonce"),
            requests[1].Headers.at("x-acs-signature-nonce"));
}

}  // namespace
}  // namespace tg::client
