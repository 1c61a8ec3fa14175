#include "client/runtime.h"

#include <gtest/gtest.h>

#include "client/client.h"

namespace tg::client {
namespace {

TEST(BuildRuntimeMap, DefaultsCarryEveryKeyWithItsKind) {
  const Map want{
      {"key", ""}, {"cert", ""}, {"ca", ""},
      {"readTimeout", int64_t{0}}, {"connectTimeout", int64_t{0}},
      {"httpProxy", ""}, {"httpsProxy", ""}, {"noProxy", ""},
      {"socks5Proxy", ""}, {"socks5NetWork", ""}, {"maxIdleConns", int64_t{0}},
      {"retry", Map{{"retryable", false}, {"maxAttempts", int64_t{3}}}},
      {"backoff", Map{{"policy", "no"}, {"period", int64_t{1}}}},
      {"ignoreSSL", false},
  };
  const Map got = BuildRuntimeMap(RuntimeOptions{.LocalAddr = "127.0.0.2", .KeepAlive = true},
                                  Client{});
  EXPECT_TRUE(got == want) << PrintForm(got);
}

TEST(BuildRuntimeMap, OptionsWinEvenWhenEmptyThenTheClientsValues) {
  Client client;
  client.Key = "client-key";
  client.Cert = "client-cert";
  client.Ca = "client-ca";
  client.ReadTimeout = 5000;
  client.ConnectTimeout = 5;
  client.HttpProxy = "http://127.0.0.1:3128";
  client.HttpsProxy = "http://127.0.0.1:3129";
  client.NoProxy = "localhost";
  client.Socks5Proxy = "socks5://127.0.0.1:1080";
  client.Socks5NetWork = "tcp";
  client.MaxIdleConns = 8;

  const Map fromClient = BuildRuntimeMap(RuntimeOptions{}, client);
  const Map clientValues{{"key", "client-key"},
                                {"cert", "client-cert"},
                                {"ca", "client-ca"},
                                {"readTimeout", int64_t{5000}},
                                {"connectTimeout", int64_t{5}},
                                {"httpProxy", "http://127.0.0.1:3128"},
                                {"httpsProxy", "http://127.0.0.1:3129"},
                                {"noProxy", "localhost"},
                                {"socks5Proxy", "socks5://127.0.0.1:1080"},
                                {"socks5NetWork", "tcp"},
                                {"maxIdleConns", int64_t{8}}};
  for (const auto& [key, value] : clientValues) {
    EXPECT_TRUE(fromClient.at(key) == value) << key << ": " << PrintForm(fromClient.at(key));
  }

  // Empty texts and zeros on the options hide the client's values: an empty HttpsProxy
  // leaves the proxy choice to the environment, and ReadTimeout 0 means no limit.
  const RuntimeOptions empty{.Autoretry = true, .IgnoreSSL = true, .Key = "", .Cert = "", .Ca = "",
                             .MaxAttempts = 0, .BackoffPolicy = "", .BackoffPeriod = 0,
                             .ReadTimeout = 0, .ConnectTimeout = 0, .HttpProxy = "",
                             .HttpsProxy = "", .NoProxy = "", .MaxIdleConns = 0,
                             .Socks5Proxy = "", .Socks5NetWork = ""};
  const Map want{
      {"key", ""}, {"cert", ""}, {"ca", ""},
      {"readTimeout", int64_t{0}}, {"connectTimeout", int64_t{0}},
      {"httpProxy", ""}, {"httpsProxy", ""}, {"noProxy", ""},
      {"socks5Proxy", ""}, {"socks5NetWork", ""}, {"maxIdleConns", int64_t{0}},
      {"retry", Map{{"retryable", true}, {"maxAttempts", int64_t{0}}}},
      {"backoff", Map{{"policy", ""}, {"period", int64_t{0}}}},
      {"ignoreSSL", true},
  };
  const Map got = BuildRuntimeMap(empty, client);
  EXPECT_TRUE(got == want) << PrintForm(got);

  const Map mixed = BuildRuntimeMap(RuntimeOptions{.ReadTimeout = 250, .HttpsProxy = ""}, client);
  EXPECT_TRUE(mixed.at("readTimeout") == Value(int64_t{250}));
  EXPECT_TRUE(mixed.at("httpsProxy") == Value(""));
  EXPECT_TRUE(mixed.at("httpProxy") == Value("http://127.0.0.1:3128"));
}

}  // namespace
}  // namespace tg::client
