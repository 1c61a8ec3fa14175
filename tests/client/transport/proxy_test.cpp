#include <gtest/gtest.h>

#include "client/transport/env_snapshot.h"
#include "client/transport/pool.h"
#include "client/transport/proxy.h"

namespace tg::transport {
namespace {

TEST(GetClientTag, ConcatenatesSettingsWithoutSeparators) {
  EXPECT_EQ(getClientTag(RuntimeObject{}, "h.example"), "false00h.example");
  RuntimeObject r{.IgnoreSSL = true, .ReadTimeout = 5000, .ConnectTimeout = 3, .LocalAddr = "L",
                  .HttpProxy = "hp", .HttpsProxy = "sp", .NoProxy = "np", .Key = "k",
                  .Cert = "c", .CA = "ca", .Socks5Proxy = "s5", .Socks5NetWork = "tcp"};
  // Key, Cert and CA are not part of it.
  EXPECT_EQ(getClientTag(r, "h:1"), "true50003Lhpspnps5tcph:1");
}

TEST(GetNoProxy, SplitsFirstNonEmptySourceWithoutTrimming) {
  EnvSnapshot env{.NO_PROXY = "", .no_proxy = "a, b,,c"};
  EXPECT_EQ(getNoProxy("https", RuntimeObject{}, env), (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(getNoProxy("https", RuntimeObject{.NoProxy = "x"}, env), std::vector<std::string>{"x"});
  EXPECT_TRUE(getNoProxy("https", RuntimeObject{.NoProxy = ""}, EnvSnapshot{}).empty());
}

TEST(GetHttpProxy, ChoosesBySchemeSettingsAndEnvironment) {
  struct Row {
    const char* why;
    std::string protocol;
    RuntimeObject runtime;
    EnvSnapshot env;
    std::optional<std::string> url;  // nullopt: direct
  };
  const std::string host = "api.example";
  Row rows[] = {
      {"no setting at all", "https", {}, {}, std::nullopt},
      {"runtime https proxy", "https", {.HttpsProxy = "http://p:3128"}, {.HTTPS_PROXY = "http://e:1"}, "http://p:3128"},
      {"empty runtime falls to env", "https", {.HttpsProxy = ""}, {.HTTPS_PROXY = "http://e:1"}, "http://e:1"},
      {"empty upper falls to lower", "https", {}, {.HTTPS_PROXY = "", .https_proxy = "http://l:2"}, "http://l:2"},
      {"upper before lower", "https", {}, {.HTTPS_PROXY = "http://u:1", .https_proxy = "http://l:2"}, "http://u:1"},
      {"HTTP_PROXY ignored for https", "https", {}, {.HTTP_PROXY = "http://h:1"}, std::nullopt},
      {"http uses HTTP_PROXY", "http", {}, {.HTTPS_PROXY = "http://s:1", .HTTP_PROXY = "http://h:1"}, "http://h:1"},
      {"exact host bypasses", "https", {.HttpsProxy = "http://p:1", .NoProxy = "x,api.example"}, {}, std::nullopt},
      {"space after comma does not", "https", {.HttpsProxy = "http://p:1", .NoProxy = "x, api.example"}, {}, "http://p:1"},
      {"other case does not", "https", {.HttpsProxy = "http://p:1", .NoProxy = "API.example"}, {}, "http://p:1"},
      {"suffix does not", "https", {.HttpsProxy = "http://p:1", .NoProxy = ".example"}, {}, "http://p:1"},
      {"env NO_PROXY bypasses", "https", {.HttpsProxy = "http://p:1"}, {.NO_PROXY = "api.example"}, std::nullopt},
      {"default http port", "https", {.HttpsProxy = "http://p"}, {}, "http://p:80"},
      {"default https port", "https", {.HttpsProxy = "https://p"}, {}, "https://p:443"},
      {"socks5 resolves remotely on 1080", "https", {.HttpsProxy = "socks5://p"}, {}, "socks5h://p:1080"},
      {"unknown scheme is a plain HTTP proxy", "https", {.HttpsProxy = "foo://p:9"}, {}, "http://p:9"},
  };
  for (const Row& row : rows) {
    Result<std::optional<ProxySetting>> got = getHttpProxy(row.protocol, host, row.runtime, row.env);
    ASSERT_TRUE(got.ok()) << row.why << ": " << got.error().Text();
    ASSERT_EQ(got->has_value(), row.url.has_value()) << row.why;
    if (row.url) {
      EXPECT_EQ((*got)->Url, *row.url) << row.why;
    }
  }
}

TEST(ParseProxyUrl, KeepsCredentialsOutOfTheUrl) {
  Result<ProxySetting> p = parseProxyUrl("http://us%40er:p%3Ass@127.0.0.1:8080");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Url, "http://127.0.0.1:8080");
  EXPECT_EQ(p->User, "us@er");
  EXPECT_EQ(p->Password, "p:ss");
}

TEST(ParseProxyUrl, RejectionQuotesTheTextWithPasswordMasked) {
  Result<ProxySetting> p = parseProxyUrl("http://user:secret@bad host:1");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text().find("secret"), std::string::npos) << p.error().Text();
  EXPECT_EQ(p.error().Text().rfind("parse proxy URL \"http://user:xxxxx@bad host:1\": ", 0), 0u)
      << p.error().Text();
}

TEST(MaskUrlPassword, MasksOnlyThePassword) {
  EXPECT_EQ(maskUrlPassword("http://u:p@h:1/x"), "http://u:xxxxx@h:1/x");
  EXPECT_EQ(maskUrlPassword("u:p@h"), "u:xxxxx@h");
  EXPECT_EQ(maskUrlPassword("http://u@h"), "http://u@h");
  EXPECT_EQ(maskUrlPassword("http://h:1/a"), "http://h:1/a");
  // Cannot be told from user "h" with password "1/a", so it is masked as one.
  EXPECT_EQ(maskUrlPassword("http://h:1/a@b"), "http://h:xxxxx@b");
  EXPECT_EQ(maskUrlPassword("http://u:p:q@w@h"), "http://u:xxxxx@h");
}

TEST(MaskUrlPassword, HidesPasswordsWhateverTheyHold) {
  struct Row {
    const char* holds;
    std::string text;
  };
  Row rows[] = {
      {"slash", "http://puser:Pr0xyPw/d@127.0.0.1:bad"},
      {"at sign", "http://puser:Pr0xy@Pw@127.0.0.1:3128"},
      {"escaped at sign", "http://puser:Pr0xy%40Pw@127.0.0.1:3128"},
      {"colon", "http://puser:Pr0xy:Pw@127.0.0.1:3128"},
      {"question mark", "http://puser:Pr0xy?Pw@127.0.0.1:3128/"},
      {"hash", "https://puser:Pr0xy#Pw@proxy.example"},
      {"all of them, no scheme", "puser:/?#@:%40Pr0xyPw@proxy.example:1"},
  };
  for (const Row& row : rows) {
    std::string masked = maskUrlPassword(row.text);
    EXPECT_EQ(masked.find("Pr0xy"), std::string::npos) << row.holds << ": " << masked;
    EXPECT_EQ(masked.find("Pw"), std::string::npos) << row.holds << ": " << masked;
    EXPECT_NE(masked.find("puser:xxxxx@"), std::string::npos) << row.holds << ": " << masked;
    // Wherever the text is quoted, the password stays out too.
    Result<ProxySetting> parsed = parseProxyUrl(row.text + " x");
    ASSERT_FALSE(parsed.ok()) << row.holds;
    EXPECT_EQ(parsed.error().Text().find("Pr0xy"), std::string::npos) << row.holds << ": " << parsed.error().Text();
  }
}

}  // namespace
}  // namespace tg::transport
