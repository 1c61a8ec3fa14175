#include "client/client.h"

#include <gtest/gtest.h>

#include "client/sdk_error.h"

namespace tg::client {
namespace {

// A credential the client must ignore or take, depending on the key material beside it.
class FixedCredential final : public credentials::Credential {
 public:
  Result<OptString> GetAccessKeyId() const override { return OptString("fixed-id"); }
  Result<OptString> GetAccessKeySecret() const override { return OptString("fixed-secret"); }
  OptString GetBearerToken() const override { return std::nullopt; }
  Result<std::shared_ptr<credentials::CredentialModel>> GetCredential() const override {
    return std::make_shared<credentials::CredentialModel>();
  }
  Result<OptString> GetSecurityToken() const override { return Error("token service down"); }
  OptString GetType() const override { return "fixed"; }
};

TEST(Init, ChoosesTheCredential) {
  auto fixed = std::make_shared<FixedCredential>();
  struct Case {
    const char* name;
    Config config;
    OptString wantId;  // the client's key id after Init
    OptString wantType;
  } cases[] = {
      {"key pair without token", {.AccessKeyId = "id", .AccessKeySecret = "s", .Type = "old"},
       "id", "access_key"},
      {"empty token is no token",
       {.AccessKeyId = "id", .AccessKeySecret = "s", .SecurityToken = ""}, "id", "access_key"},
      {"token makes sts", {.AccessKeyId = "id", .AccessKeySecret = "s", .SecurityToken = "t"},
       "id", "sts"},
      {"key pair wins over a ready credential",
       {.AccessKeyId = "id", .AccessKeySecret = "s", .Credential = fixed}, "id", "access_key"},
      {"empty secret falls back to the ready credential",
       {.AccessKeyId = "id", .AccessKeySecret = "", .Credential = fixed}, "fixed-id",
       std::nullopt},
      {"empty secret and nothing else: no credential, empty getters",
       {.AccessKeyId = "id", .AccessKeySecret = ""}, "", std::nullopt},
  };
  for (auto& c : cases) {
    Client client;
    ASSERT_TRUE(client.Init(&c.config).ok()) << c.name;
    EXPECT_EQ(client.GetAccessKeyId().value(), c.wantId) << c.name;
    EXPECT_EQ(c.config.Type, c.wantType) << c.name;
  }
}

TEST(Init, WithoutCredentialGettersAreEmptyAndSet) {
  Config config{.AccessKeyId = "id", .AccessKeySecret = ""};
  Client client;
  ASSERT_TRUE(client.Init(&config).ok());
  EXPECT_EQ(client.Credential, nullptr);
  EXPECT_EQ(client.GetAccessKeySecret().value(), OptString(""));
  EXPECT_EQ(client.GetSecurityToken().value(), OptString(""));
}

TEST(Init, GetterPassesCredentialErrorUp) {
  Config config{.Credential = std::make_shared<FixedCredential>()};
  Client client;
  ASSERT_TRUE(client.Init(&config).ok());
  auto token = client.GetSecurityToken();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text(), "token service down");
}

TEST(Init, CopiesSettingsAndSharesGlobalParameters) {
  auto globals = std::make_shared<GlobalParameters>();
  Config config{.AccessKeyId = "id", .AccessKeySecret = "s", .ReadTimeout = 0,
                .HttpsProxy = "", .Endpoint = "example.test",
                .OpenPlatformEndpoint = "not-copied", .GlobalParameters = globals};
  Client client;
  ASSERT_TRUE(client.Init(&config).ok());
  EXPECT_EQ(client.Endpoint, "example.test");
  EXPECT_EQ(client.ReadTimeout, 0);       // set to 0 is not unset
  EXPECT_EQ(client.HttpsProxy, "");       // set to "" is not unset
  EXPECT_FALSE(client.HttpProxy.has_value());
  EXPECT_FALSE(client.OpenPlatformEndpoint.has_value());
  EXPECT_EQ(client.GlobalParameters, globals);
}

TEST(Init, UnsetConfigIsParameterMissing) {
  Client client;
  Status s = client.Init(nullptr);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().Sdk(), nullptr);
  EXPECT_EQ(s.error().Text(),
            "SDKError:\n   StatusCode: 0\n   Code: ParameterMissing\n"
            "   Message: 'config' can not be unset\n   Data: \n");
}

TEST(CallApi, RoutesOnlyExactV2AwayFromTheSignedRoute) {
  const Params params{.Action = "A"};
  for (const char* algorithm : {"", "V2", "ACS3-HMAC-SHA256"}) {
    Client client;
    client.SignatureAlgorithm = algorithm;
    // With the exchange stubbed out, reaching it proves the signed route was taken.
    client.exchange = [](transport::Request&, const Map&) -> Result<transport::Response> {
      return Error("reached the exchange");
    };
    auto result = client.CallApi(&params, nullptr, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().Text(), "signature algorithm v2 is not supported") << algorithm;
  }
  Client v2;
  v2.SignatureAlgorithm = "v2";
  auto result = v2.CallApi(&params, nullptr, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "signature algorithm v2 is not supported");

  auto missing = v2.CallApi(nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().Sdk(), nullptr);
  EXPECT_EQ(missing.error().Sdk()->Message, "'params' can not be unset");
  EXPECT_EQ(missing.error().Sdk()->Code, "ParameterMissing");
}

TEST(IsUnset, DistinguishesUnsetFromEmpty) {
  EXPECT_TRUE(IsUnset(Value()));
  EXPECT_TRUE(IsUnset(Value(std::string())));
  EXPECT_TRUE(IsUnset(Value(StreamPtr())));
  EXPECT_FALSE(IsUnset(Value(0)));
  EXPECT_FALSE(IsUnset(Value(false)));
  EXPECT_FALSE(IsUnset(Value(Map{})));
  EXPECT_FALSE(IsUnset(Value(List{})));
  EXPECT_EQ(DefaultAny(Value(""), Value("b")), Value("b"));
  EXPECT_EQ(DefaultAny(Value("a"), Value("b")), Value("a"));
}

TEST(Query, FlattensNestedValues) {
  const Map params{
      {"a", Map{{"b", NumberText{"1"}}, {"c", List{true, "x"}}}},
      {"n", Value()},
      {"f", NumberText{"1.5"}},
      {"l", List{Map{{"k", "v"}}, "s"}},
  };
  const StringMap want{{"a.b", "1"}, {"a.c.1", "true"}, {"a.c.2", "x"}, {"f", "1.5"},
                       {"l.1.k", "v"}, {"l.2", "s"}};
  EXPECT_EQ(Query(params), want);
}

TEST(Query, KeepsTextAndReplacesInvalidUtf8) {
  const Map params{{"RegionId", "cn-hongkong"}, {"InstanceIds", "[\"i-1 \\\"x\"]"},
                   {"Bad", std::string("a\xff")}};
  const StringMap want{{"RegionId", "cn-hongkong"},
                       {"InstanceIds", "[\"i-1 \\\"x\"]"},
                       {"Bad", "a\xef\xbf\xbd"}};
  EXPECT_EQ(Query(params), want);
}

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
