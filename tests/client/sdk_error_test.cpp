#include "client/sdk_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::client {
namespace {

TEST(SDKError, BuildsFromDetailMap) {
  auto e = NewSDKError(Map{
      {"code", "Forbidden"},
      {"message", "code: 403, a<b request id: R1"},
      {"description", "d"},
      {"accessDeniedDetail", Map{{"PolicyType", "x"}}},
      {"data", Map{{"Code", "Forbidden"}, {"statusCode", int64_t{403}}, {"Tab", "\t"}}},
  });
  EXPECT_EQ(e->Code, "Forbidden");
  EXPECT_EQ(e->StatusCode, 403);
  EXPECT_EQ(e->Description, "d");
  ASSERT_TRUE(e->AccessDeniedDetail.has_value());
  EXPECT_EQ(e->AccessDeniedDetail->at("PolicyType"), Value("x"));
  const std::string text = e->Error();
  EXPECT_EQ(text,
            "SDKError:\n   StatusCode: 403\n   Code: Forbidden\n"
            "   Message: code: 403, a<b request id: R1\n"
            "   Data: {\"Code\":\"Forbidden\",\"Tab\":\"\\t\",\"statusCode\":403}\n");
  EXPECT_EQ(&e->Error(), &e->Error());  // built once and kept
}

TEST(SDKError, StatusCodeSources) {
  struct Case {
    const char* name;
    Map detail;
    OptInt want;
  } cases[] = {
      {"integer code becomes text", {{"code", int64_t{7}}}, std::nullopt},
      {"text status in data", {{"data", Map{{"statusCode", "404"}}}}, 404},
      {"malformed text status ignored", {{"data", Map{{"statusCode", "40x"}}}}, std::nullopt},
      {"one sign only", {{"data", Map{{"statusCode", "+-404"}}}}, std::nullopt},
      {"text beyond 64 bits ignored",
       {{"data", Map{{"statusCode", "99999999999999999999"}}}}, std::nullopt},
      {"top level wins over data",
       {{"data", Map{{"statusCode", int64_t{500}}}}, {"statusCode", "+502"}}, 502},
      {"top level unparsable keeps data's",
       {{"data", Map{{"statusCode", int64_t{500}}}}, {"statusCode", true}}, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewSDKError(c.detail)->StatusCode, c.want) << c.name;
  }
  EXPECT_EQ(NewSDKError({{"code", int64_t{7}}})->Code, "7");
  // A string AccessDeniedDetail is not a detail.
  EXPECT_FALSE(NewSDKError({{"accessDeniedDetail", "x"}})->AccessDeniedDetail.has_value());
}

}  // namespace
}  // namespace tg::client
