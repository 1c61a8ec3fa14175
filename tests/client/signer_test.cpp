#include "client/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/crypto.h"
#include "client/signer_internal.h"
#include "cmd/guard.h"

namespace tg::client {
namespace {

// Expected digests and signatures below were computed outside this code with the openssl
// command line, e.g.
//   printf '%s' "$CANONICAL" | openssl dgst -sha256
//   printf '%s' "$TO_SIGN" | openssl dgst -sha256 -mac HMAC -macopt key:SECRET
// The provider's published signing example supplies the first vector.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kExampleSignedNames =
    "host;x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;x-acs-version";

// A credential whose snapshot is whatever the test says, or an error.
class StubCredential final : public credentials::Credential {
 public:
  explicit StubCredential(credentials::CredentialModel model) : model_(std::move(model)) {}
  explicit StubCredential(std::string error) : error_(std::move(error)) {}

  Result<OptString> GetAccessKeyId() const override { return model_.AccessKeyId; }
  Result<OptString> GetAccessKeySecret() const override { return model_.AccessKeySecret; }
  OptString GetBearerToken() const override { return model_.BearerToken; }
  Result<std::shared_ptr<credentials::CredentialModel>> GetCredential() const override {
    if (!error_.empty()) return Error(error_);
    return std::make_shared<credentials::CredentialModel>(model_);
  }
  Result<OptString> GetSecurityToken() const override { return model_.SecurityToken; }
  OptString GetType() const override { return model_.Type; }

 private:
  credentials::CredentialModel model_;
  std::string error_;
};

class FailingStream final : public ByteStream {
 public:
  Result<std::string> ReadAll() override { return Error("read tcp: connection reset"); }
};

std::shared_ptr<credentials::Credential> stub(credentials::CredentialModel model) {
  return std::make_shared<StubCredential>(std::move(model));
}

Client clientFor(std::string endpoint, std::shared_ptr<credentials::Credential> credential) {
  Client c;
  c.Endpoint = std::move(endpoint);
  c.Credential = std::move(credential);
  return c;
}

Client accessKeyClient(std::string endpoint = "ecs.cn-shanghai.aliyuncs.com") {
  return clientFor(std::move(endpoint), stub({.AccessKeyId = "YourAccessKeyId",
                                             .AccessKeySecret = "YourAccessKeySecret",
                                             .Type = "access_key"}));
}

Params exampleParams() {
  return Params{.Action = "RunInstances",
                .Version = "2014-05-26",
                .Protocol = "HTTPS",
                .Pathname = "/",
                .Method = "POST",
                .AuthType = "AK",
                .Style = "RPC"};
}

OpenApiRequest exampleRequest() {
  return OpenApiRequest{
      .Headers = StringMap{{"x-acs-date", "2023-10-26T10:22:32Z"},
                           {"x-acs-signature-nonce", "3156853299f313e23d1673dc12e1703d"}},
      .Query = StringMap{{"ImageId", "win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd"},
                         {"RegionId", "cn-shanghai"}},
  };
}

transport::Request build(Client& client, const Params& params, const OpenApiRequest& request) {
  auto r = BuildRequest(client, params, request);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : transport::Request{};
}

std::string canonicalOf(const transport::Request& r) {
  return canonicalRequest(r, getCanonicalHeaders(r.Headers),
                          r.Headers.at("x-acs-content-sha256").value_or(""));
}

std::string header(const transport::Request& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() ? "<none>" : it->second.value_or("<null>");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  if (!text.empty() && text.back() == '\n') out.push_back("");
  return out;
}

std::string signedNames(const transport::Request& r) {
  const std::string auth = header(r, "Authorization");
  const auto from = auth.find(",SignedHeaders=");
  const auto to = auth.find(",Signature=");
  if (from == std::string::npos || to == std::string::npos) return "<unsigned>";
  return auth.substr(from + 15, to - from - 15);
}

TEST(BuildRequest, MatchesTheProvidersPublishedExample) {
  Client client = accessKeyClient();
  const transport::Request r = build(client, exampleParams(), exampleRequest());

  EXPECT_EQ(crypto::HexEncode(Hash(canonicalOf(r), "ACS3-HMAC-SHA256")),
            "7ea06492da5221eba5297e897ce16e55f964061054b7695beedaac1145b1e259");
  EXPECT_EQ(header(r, "Authorization"),
            std::string("ACS3-HMAC-SHA256 Credential=YourAccessKeyId,SignedHeaders=") +
                kExampleSignedNames +
                ",Signature=06563a9e1b43f5dfe96b81484da74bceab24a1d853912eee15083a6f0f3283c0");
}

TEST(BuildRequest, CommandCallHasTheTwelveCanonicalLines) {
  Client client = accessKeyClient("swas.cn-hongkong.aliyuncs.com");
  const OpenApiRequest request{
      .Query = Query(Map{{"RegionId", "cn-hongkong"}, {"InstanceIds", "[\"i-j6c 1*~\"]"}})};
  const transport::Request r = build(client, cmd::TrafficPackageParams(), request);

  const std::string date = header(r, "x-acs-date");
  const std::string nonce = header(r, "x-acs-signature-nonce");
  EXPECT_THAT(lines(canonicalOf(r)),
              testing::ElementsAre(
                  "POST", "/", "InstanceIds=%5B%22i-j6c%201%2A~%22%5D&RegionId=cn-hongkong",
                  "host:swas.cn-hongkong.aliyuncs.com",
                  "x-acs-action:ListInstancesTrafficPackages",
                  std::string("x-acs-content-sha256:") + kEmptySha256, "x-acs-date:" + date,
                  "x-acs-signature-nonce:" + nonce, "x-acs-version:2020-06-01", "",
                  kExampleSignedNames, kEmptySha256));

  EXPECT_EQ(r.Protocol, "HTTPS");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Pathname, "/");
  EXPECT_FALSE(r.Body.has_value());
  EXPECT_EQ(header(r, "accept"), "application/json");
  EXPECT_EQ(header(r, "user-agent"), DefaultUserAgent());
  for (const char* absent : {"content-type", "x-acs-accesskey-id", "x-acs-security-token"}) {
    EXPECT_EQ(header(r, absent), "<none>") << absent;
  }
  EXPECT_THAT(date, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_THAT(nonce, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(header(r, "Authorization"),
              testing::MatchesRegex(std::string("ACS3-HMAC-SHA256 Credential=YourAccessKeyId,") +
                                    "SignedHeaders=" + kExampleSignedNames +
                                    ",Signature=[0-9a-f]{64}"));
}

TEST(BuildRequest, InvalidUtf8InAQueryValue) {
  // Through Query the byte is replaced before signing; given directly it is signed as is.
  Client client = accessKeyClient();
  const OpenApiRequest viaQuery{.Query = Query(Map{{"RegionId", std::string("a\xFF")}})};
  const OpenApiRequest direct{.Query = StringMap{{"RegionId", std::string("a\xFF")}}};
  EXPECT_EQ(lines(canonicalOf(build(client, cmd::TrafficPackageParams(), viaQuery)))[2],
            "RegionId=a%EF%BF%BD");
  EXPECT_EQ(lines(canonicalOf(build(client, cmd::TrafficPackageParams(), direct)))[2], "RegionId=a%FF");
}

TEST(BuildRequest, ClientWithoutCredentialSignsWithEmptyKeys) {
  // HMAC pads a short key with zero bytes, so an empty key equals the one-byte key 00:
  //   printf 'ACS3-HMAC-SHA256\n7ea0...e259' | openssl dgst -sha256 -mac HMAC -macopt hexkey:00
  // (cross-checked with Python's hmac.new(b"", ...), since the openssl tool refuses an
  // empty key).
  Client client;
  client.Endpoint = "ecs.cn-shanghai.aliyuncs.com";
  const transport::Request r = build(client, exampleParams(), exampleRequest());
  EXPECT_EQ(header(r, "Authorization"),
            std::string("ACS3-HMAC-SHA256 Credential=,SignedHeaders=") + kExampleSignedNames +
                ",Signature=b68cef096741e8a1c2f7ae875940cdb9068ebdde2a8076284c90b0a38c9e63d0");
}

TEST(BuildRequest, UnknownAlgorithmSignsWithEmptyDigests) {
  Client client = accessKeyClient();
  client.SignatureAlgorithm = "ACS3-HMAC-SHA1";
  const transport::Request r = build(client, exampleParams(), exampleRequest());
  EXPECT_EQ(header(r, "x-acs-content-sha256"), "");
  EXPECT_EQ(lines(canonicalOf(r)).back(), "");
  EXPECT_EQ(header(r, "Authorization"),
            std::string("ACS3-HMAC-SHA1 Credential=YourAccessKeyId,SignedHeaders=") +
                kExampleSignedNames + ",Signature=");
}

TEST(BuildRequest, SecurityTokenHeadersAreSignedOnlyWhenTokenIsNonEmpty) {
  struct Case {
    const char* name;
    OptString token;
    const char* wantSigned;
  } cases[] = {
      {"token", "tok",
       "host;x-acs-accesskey-id;x-acs-action;x-acs-content-sha256;x-acs-date;"
       "x-acs-security-token;x-acs-signature-nonce;x-acs-version"},
      {"empty token", "", kExampleSignedNames},
      {"unset token", std::nullopt, kExampleSignedNames},
  };
  for (const Case& c : cases) {
    Client client = clientFor("ecs.cn-shanghai.aliyuncs.com",
                              stub({.AccessKeyId = "id", .AccessKeySecret = "secret",
                                    .SecurityToken = c.token, .Type = "sts"}));
    const transport::Request r = build(client, exampleParams(), exampleRequest());
    EXPECT_EQ(signedNames(r), c.wantSigned) << c.name;
    const bool withToken = c.token && !c.token->empty();
    EXPECT_EQ(header(r, "x-acs-security-token"), withToken ? "tok" : "<none>") << c.name;
    EXPECT_EQ(header(r, "x-acs-accesskey-id"), withToken ? "id" : "<none>") << c.name;
  }
}

TEST(BuildRequest, AnonymousAndBearerRequestsCarryNoAuthorization) {
  // The anonymous request must not even ask its credential, which would fail here.
  Client anonymous = clientFor("h", std::make_shared<StubCredential>("credential unavailable"));
  Params params = exampleParams();
  params.AuthType = "Anonymous";
  const transport::Request a = build(anonymous, params, exampleRequest());
  EXPECT_EQ(header(a, "Authorization"), "<none>");
  EXPECT_EQ(header(a, "x-acs-content-sha256"), kEmptySha256);

  Client bearer = clientFor("h", stub({.AccessKeyId = "id", .AccessKeySecret = "s",
                                       .BearerToken = "bt", .Type = "bearer"}));
  const transport::Request b = build(bearer, exampleParams(), exampleRequest());
  EXPECT_EQ(header(b, "Authorization"), "<none>");
  EXPECT_EQ(header(b, "x-acs-bearer-token"), "bt");
}

TEST(BuildRequest, CredentialErrorEndsTheAttemptUnchanged) {
  Client client = clientFor("h", std::make_shared<StubCredential>("credential unavailable"));
  auto r = BuildRequest(client, exampleParams(), exampleRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "credential unavailable");
}

TEST(BuildRequest, EveryAttemptGetsAFreshNonceAndSignature) {
  Client client = accessKeyClient();
  const OpenApiRequest request{.Query = StringMap{{"RegionId", "cn-shanghai"}}};
  const transport::Request first = build(client, exampleParams(), request);
  const transport::Request second = build(client, exampleParams(), request);
  EXPECT_NE(header(first, "x-acs-signature-nonce"), header(second, "x-acs-signature-nonce"));
  EXPECT_NE(header(first, "Authorization"), header(second, "Authorization"));
  EXPECT_EQ(header(first, "x-acs-date").size(), 20u);
}

TEST(BuildRequest, OneShotClientHeadersGoOnTheNextRpcRequestOnly) {
  Client client = accessKeyClient();
  client.Headers = StringMap{{"x-acs-once", "1"}};
  Params roa = exampleParams();
  roa.Style = "ROA";
  EXPECT_EQ(header(build(client, roa, exampleRequest()), "x-acs-once"), "<none>");
  ASSERT_TRUE(client.Headers.has_value());

  EXPECT_EQ(header(build(client, exampleParams(), exampleRequest()), "x-acs-once"), "1");
  EXPECT_FALSE(client.Headers.has_value());
  EXPECT_EQ(header(build(client, exampleParams(), exampleRequest()), "x-acs-once"), "<none>");
}

TEST(BuildRequest, CallerAndGlobalEntriesMergeOverTheBaseMaps) {
  Client client = accessKeyClient();
  client.UserAgent = "x";
  client.GlobalParameters = std::make_shared<GlobalParameters>(GlobalParameters{
      .Headers = StringMap{{"accept", "text/xml"}, {"x-acs-global", "g"}},
      .Queries = StringMap{{"A", "global"}, {"B", "global"}, {"C", std::nullopt}},
  });
  const OpenApiRequest request{
      .Headers = StringMap{{"x-acs-global", std::nullopt},
                           {"x-acs-content-sha256", "caller's"},
                           {"Content-Type", " text/plain\t"}},
      .Query = StringMap{{"B", "caller"}, {"A", std::nullopt}},
  };
  const transport::Request r = build(client, exampleParams(), request);

  EXPECT_EQ(r.Query, (StringMap{{"A", "global"}, {"B", "caller"}}));
  EXPECT_EQ(header(r, "accept"), "text/xml");
  EXPECT_EQ(header(r, "x-acs-global"), "g");  // a null caller entry removes nothing
  EXPECT_EQ(header(r, "x-acs-content-sha256"), kEmptySha256);
  EXPECT_EQ(header(r, "user-agent"), DefaultUserAgent() + " x");
  // Sent untrimmed, signed trimmed under the lower-case name.
  EXPECT_EQ(header(r, "Content-Type"), " text/plain\t");
  EXPECT_THAT(canonicalOf(r), testing::HasSubstr("\ncontent-type:text/plain\n"));
  EXPECT_EQ(signedNames(r),
            "content-type;host;x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-global;"
            "x-acs-signature-nonce;x-acs-version");

  client.UserAgent = "";
  EXPECT_EQ(header(build(client, exampleParams(), request), "user-agent"), DefaultUserAgent());
}

TEST(BuildRequest, BodyKinds) {
  struct Case {
    const char* name;
    OptString reqBodyType;
    Value body;
    StreamPtr stream;
    std::optional<std::string> wantBody;
    const char* wantContentType;
    const char* wantHash;  // nullptr: not checked
  } cases[] = {
      {"stream wins over body", "json", Value("ignored"), std::make_shared<StringStream>("abc"),
       "abc", "application/octet-stream",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"byte", "byte", Value(Bytes{"abc"}), nullptr, "abc", "<none>",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"json", "json", Value(Map{{"a", 1}}), nullptr, R"({"a":1})",
       "application/json; charset=utf-8",
       "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"},
      {"json text as is", "json", Value("raw text"), nullptr, "raw text",
       "application/json; charset=utf-8", nullptr},
      {"form", std::nullopt, Value(Map{{"b", "x y*"}, {"a", List{"1", "2"}}}), nullptr,
       "a.1=1&a.2=2&b=x+y%2A", "application/x-www-form-urlencoded", nullptr},
      {"empty text is no body", "json", Value(""), nullptr, std::nullopt, "<none>",
       kEmptySha256},
  };
  for (const Case& c : cases) {
    Client client = accessKeyClient();
    Params params = exampleParams();
    params.ReqBodyType = c.reqBodyType;
    const transport::Request r =
        build(client, params, OpenApiRequest{.Body = c.body, .Stream = c.stream});
    EXPECT_EQ(r.Body, c.wantBody) << c.name;
    EXPECT_EQ(header(r, "content-type"), c.wantContentType) << c.name;
    if (c.wantHash != nullptr) {
      EXPECT_EQ(header(r, "x-acs-content-sha256"), c.wantHash) << c.name;
    }
  }
}

TEST(BuildRequest, BodyErrorsEndTheAttempt) {
  struct Case {
    const char* name;
    OptString reqBodyType;
    Value body;
    StreamPtr stream;
    const char* wantError;
  } cases[] = {
      {"byte body that is text", "byte", Value("abc"), nullptr, "abc is not a byte sequence"},
      {"form body that is a list", "formData", Value(List{"a", 1}), nullptr,
       "[a 1] is not a map"},
      {"unreadable stream", std::nullopt, Value(), std::make_shared<FailingStream>(),
       "read tcp: connection reset"},
  };
  for (const Case& c : cases) {
    Client client = accessKeyClient();
    Params params = exampleParams();
    params.ReqBodyType = c.reqBodyType;
    auto r = BuildRequest(client, params, OpenApiRequest{.Body = c.body, .Stream = c.stream});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.wantError) << c.name;
  }
}

TEST(CanonicalQueryString, EncodesValuesAndRewritesKeys) {
  struct Case {
    StringMap query;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"a", "a b*c~"}}, "a=a%20b%2Ac~"},
      {{{"a", "+"}}, "a=%2B"},
      {{{"a", "\xC3\xA9"}}, "a=%C3%A9"},
      {{{"a", "/?%&=!'()"}}, "a=%2F%3F%25%26%3D%21%27%28%29"},
      {{{"a", "-_.AZaz09"}}, "a=-_.AZaz09"},
      {{{"a", ""}, {"b", std::nullopt}}, "a=&b="},
      // Keys are not encoded, but the final rewrites reach them.
      {{{"a b", "1"}}, "a b=1"},
      {{{"a+b*", "1"}}, "a%20b%2A=1"},
      {{{"x%7Ey", "1"}}, "x~y=1"},
      // Byte order: upper case first, a key before its extensions.
      {{{"b", "1"}, {"B", "2"}, {"ab", "3"}, {"a", "4"}}, "B=2&a=4&ab=3&b=1"},
      // Every leading "&" goes, including one that came from a key.
      {{{"&x", "1"}}, "x=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getCanonicalQueryString(c.query), c.want) << c.want;
  }
}

TEST(CanonicalUri, RewritesOnlyThreeSequences) {
  struct Case {
    OptString path;
    const char* want;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"/a+b*c%7Ed", "/a%20b%2Ac~d"},
      {"/a b%2F~", "/a b%2F~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalUri(c.path), c.want) << c.want;
    EXPECT_EQ(lines(canonicalRequest(transport::Request{.Pathname = c.path}, {}, ""))[1], c.want);
  }
}

TEST(CanonicalHeaders, SelectsGroupsAndTrims) {
  const StringMap headers{
      {"X-Acs-Foo", "b"},
      {"x-acs-foo", "a"},
      {"X-ACS-\xC3\x84Z", "1"},  // Ä lower-cases to ä and joins the next key's group
      {"x-acs-\xC3\xA4z", "2"},
      {"host", " \t h \x0B"},
      {"Content-Type", "\xC2\xA0text/plain\xE3\x80\x80"},  // U+00A0 ... U+3000
      {"x-acs-inner", "\xC2\x85 a  b \r\n"},               // U+0085 ...
      {"x-acs-null", std::nullopt},
      {"accept", "application/json"},
      {"user-agent", "ua"},
      {"Authorization", "auth"},
      {"hostname", "not host"},
  };
  const CanonicalHeaders got = getCanonicalHeaders(headers);
  EXPECT_EQ(got.text,
            "content-type:text/plain\n"
            "host:h\n"
            "x-acs-foo:a,b\n"
            "x-acs-inner:a  b\n"
            "x-acs-null:\n"
            "x-acs-\xC3\xA4z:1,2\n");
  EXPECT_THAT(got.signedHeaders,
              testing::ElementsAre("content-type", "host", "x-acs-foo", "x-acs-inner",
                                   "x-acs-null", "x-acs-\xC3\xA4z"));
}

std::string readTestdata(const char* name) {
  std::ifstream in(std::string(TG_SOURCE_DIR) + "/tests/client/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The PEM body without its armour lines.
std::string pemBody(const std::string& pem) {
  const auto first = pem.find('\n') + 1;
  const auto last = pem.rfind("-----END");
  return pem.substr(first, last - first - 1);
}

TEST(SignatureAlgorithms, DigestsAndSignatures) {
  // rsa_pkcs8.pem / ec_pkcs8.pem: openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024
  // (resp. EC P-256). RSA expectation: printf hello | openssl dgst -sha256 -sign rsa_pkcs8.pem
  const std::string rsa = readTestdata("rsa_pkcs8.pem");
  const std::string ec = readTestdata("ec_pkcs8.pem");
  ASSERT_FALSE(rsa.empty());
  const std::string rsaSignature =
      "94db4b481c958df2ebe38f20b09c0f721bad0dd3d25058b93b069de548b260e29755476ac873d8a76d38ee"
      "8037396d3fe107291e8a75fb2322e754269aec1a70f707337fcd5be8228082e697ba063b487fb4bead75be"
      "cd84f516e93b6c90c64ebcb3993fc98c3fc60560a2c626ba5ce2efb46945df454971818463f5e12cefce";
  const std::string armoured = "-----BEGIN RSA PRIVATE KEY-----\n" + pemBody(rsa) +
                               "\n-----END RSA PRIVATE KEY-----";

  EXPECT_EQ(crypto::HexEncode(Hash("", "ACS3-HMAC-SHA256")), kEmptySha256);
  EXPECT_EQ(crypto::HexEncode(Hash("", "ACS3-RSA-SHA256")), kEmptySha256);
  EXPECT_EQ(crypto::HexEncode(Hash("", "ACS3-HMAC-SM3")),
            "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
  EXPECT_EQ(Hash("abc", "acs3-hmac-sha256"), "");  // names compare exactly
  EXPECT_EQ(crypto::HexEncode(SignatureMethod("key", "abc", "ACS3-HMAC-SM3")),
            "28e63256e7c5a087b1f073265dc53092163f7b82729735d06f28f10af9d52393");
  EXPECT_EQ(SignatureMethod("key", "abc", "HMAC-SHA256"), "");

  EXPECT_EQ(crypto::HexEncode(SignatureMethod(pemBody(rsa), "hello", "ACS3-RSA-SHA256")),
            rsaSignature);
  EXPECT_EQ(crypto::HexEncode(SignatureMethod(armoured, "hello", "ACS3-RSA-SHA256")),
            rsaSignature);
  EXPECT_EQ(SignatureMethod(pemBody(ec), "hello", "ACS3-RSA-SHA256"), "");  // not RSA
  EXPECT_EQ(SignatureMethod("not a key", "hello", "ACS3-RSA-SHA256"), "");
}

TEST(Merge, LaterArgumentsWinAndUnreadableValuesStop) {
  const StringMap base{{"a", "1"}, {"b", "1"}};
  const std::optional<StringMap> unset;
  const StringMap override{{"b", "2"}, {"a", std::nullopt}};
  EXPECT_EQ(Merge({base, unset, override}), (StringMap{{"a", "1"}, {"b", "2"}}));

  // Other values are read through JSON: empty texts add nothing.
  EXPECT_EQ(Merge({base, Value(Map{{"a", "x"}, {"b", ""}, {"c", Value()}}), Value()}),
            (StringMap{{"a", "x"}, {"b", "1"}}));
  // A member that is not text fails the read: that argument and the rest are left out.
  EXPECT_EQ(Merge({base, Value(Map{{"a", "x"}, {"n", 1}}), override}), base);
  EXPECT_EQ(Merge({base, Value("text"), override}), base);
}

TEST(ToJSONString, TextBytesAndStreamsPassThrough) {
  EXPECT_EQ(ToJSONString(Value("<a>")), "<a>");
  EXPECT_EQ(ToJSONString(Value(Bytes{"\x01\x02"})), "\x01\x02");
  EXPECT_EQ(ToJSONString(Value(OptString())), "");
  EXPECT_EQ(ToJSONString(Value(StreamPtr(std::make_shared<StringStream>("s")))), "s");
  EXPECT_EQ(ToJSONString(Value(Map{{"b", "<>"}, {"a", List{1, true}}})),
            R"({"a":[1,true],"b":"<>"})");
}

TEST(ToForm, FlattensSortsAndEncodes) {
  EXPECT_EQ(ToForm(Map{}), "");
  EXPECT_EQ(ToForm(Map{{"k y", "a+b ~"}, {"m", Map{{"n", NumberText{"1.50"}}}}}),
            "k+y=a%2Bb+~&m.n=1.50");
}

TEST(GetNonce, IsDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  const int64_t before = nonceSequence();
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(GetNonce());
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(nonceSequence() - before, kThreads * kEach);
  EXPECT_THAT(*all.begin(), testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(nonceText(1698315752000, 42, 1698315752123, 1, 9223372036854775807),
            "1698315752000-42-1698315752123-1-9223372036854775807");
}

TEST(GetTimestamp, IsUtcWithoutFraction) {
  EXPECT_EQ(formatTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatTimestamp(1698315752), "2023-10-26T10:22:32Z");
  EXPECT_THAT(GetTimestamp(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST(DefaultUserAgent, HasOneTokenPerSlot) {
  EXPECT_THAT(DefaultUserAgent(),
              testing::MatchesRegex(
                  R"(AlibabaCloud \(linux; (amd64|arm64)\) [A-Za-z]+/[0-9.]+ Core/0\.01 TrafficGuard/1)"));
}

}  // namespace
}  // namespace tg::client
