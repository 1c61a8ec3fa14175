/*
 * Checks how Client::Init picks a credential from the Config it is pointed at, writes the chosen
 * Type back into that Config and copies only the settings that were set. CallApi is checked with
 * its network exchange stubbed out, and IsUnset, DefaultAny and Query are checked for what counts
 * as unset and how nested values flatten.
 */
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
  // Fails so that the getter test can see the client pass this text up unchanged.
  Result<OptString> GetSecurityToken() const override { return Error("token service down"); }
  OptString GetType() const override { return "fixed"; }
};

// A secret plus a non-empty token gives "sts". A secret alone gives "access_key", overriding a
// given Type such as "old" and a ready credential. An empty secret sets no Type and falls back to
// the ready credential if there is one.
TEST(Init, ChoosesTheCredential) {
  auto fixed = std::make_shared<FixedCredential>();
  struct Case {
    const char* name;
    Config config;
    OptString wantId;  // the client's key id after Init
    // The Type that Init leaves in the Config; nullopt means it stays unset.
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
    // Read from the caller's Config, because Init writes the chosen type through the pointer it
    // was given.
    EXPECT_EQ(c.config.Type, c.wantType) << c.name;
  }
}

// With no credential, the getters return an empty string rather than nullopt or an error.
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

// Zero and the empty string are copied as set values, and unset fields stay unset.
// OpenPlatformEndpoint is not copied, and GlobalParameters is the same shared object, as the
// pointer comparison shows.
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

// The expected text shows the layout an SDKError prints, with status 0 because no response was
// involved.
TEST(Init, UnsetConfigIsParameterMissing) {
  Client client;
  Status s = client.Init(nullptr);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().Sdk(), nullptr);
  EXPECT_EQ(s.error().Text(),
            "SDKError:\n   StatusCode: 0\n   Code: ParameterMissing\n"
            "   Message: 'config' can not be unset\n   Data: \n");
}

// Only lower-case "v2" is refused; "", "V2" and "ACS3-HMAC-SHA256" all reach the stubbed exchange.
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

  // The v2 client reports the missing params rather than the v2 refusal, so the params check comes
  // first.
  auto missing = v2.CallApi(nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().Sdk(), nullptr);
  EXPECT_EQ(missing.error().Sdk()->Message, "'params' can not be unset");
  EXPECT_EQ(missing.error().Sdk()->Code, "ParameterMissing");
}

// 0, false and empty containers are set values, while an empty string is unset, so DefaultAny
// picks "b" over "".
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

// Keys are joined with dots and list items are numbered from 1. The null entry "n" is dropped, and
// NumberText keeps its own text, for example "1.5".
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

// Quotes and backslashes pass through as they are; the invalid 0xff byte becomes the UTF-8
// replacement character.
TEST(Query, KeepsTextAndReplacesInvalidUtf8) {
  const Map params{{"RegionId", "cn-hongkong"}, {"InstanceIds", "[\"i-1 \\\"x\"]"},
                   {"Bad", std::string("a\xff")}};
  const StringMap want{{"RegionId", "cn-hongkong"},
                       {"InstanceIds", "[\"i-1 \\\"x\"]"},
                       {"Bad", "a\xef\xbf\xbd"}};
  EXPECT_EQ(Query(params), want);
}

}  // namespace
}  // namespace tg::client
