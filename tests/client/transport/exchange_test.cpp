#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "client/transport/exchange.h"
#include "client/transport/http.h"
#include "client/transport/process_state.h"
#include "client/transport/settings.h"
#include "client/transport/transfer.h"
#include "tests/client/transport/gzip_member.h"
#include "tests/client/transport/process_state_for_testing.h"
#include "tests/client/transport/test_peer.h"

namespace tg::transport {
namespace {

using testing::ChildProcess;
using testing::FreePort;
using testing::GzipMember;
using testing::Reply;
using testing::TestCert;
using testing::TestPeer;
using namespace std::chrono_literals;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

std::string hostOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// The command's request shape: POST, no body, query, signed headers.
Request apiRequest(int port, const std::string& protocol = "http") {
  Request r;
  r.Protocol = protocol == "https" ? "HTTPS" : protocol;
  r.Method = "POST";
  r.Pathname = "/";
  r.Headers = {{"host", hostOf(port)}, {"user-agent", "UA/1"}, {"x-acs-action", "Act"},
               {"x-acs-date", "D"}, {"content-length", "7"}, {"x-unset", std::nullopt}};
  r.Query = {{"RegionId", "cn x"}};
  return r;
}

std::string apiUrl(int port, const std::string& protocol = "http") {
  return protocol + "://" + hostOf(port) + "/?RegionId=cn+x";
}

// The runtime map as the attempt loop builds it. The bypass list names the peer so that a
// proxy in the test's own environment never applies.
Map runtimeMap(int port, int64_t readTimeoutMs = 0) {
  return Map{{"key", ""}, {"cert", ""}, {"ca", ""}, {"readTimeout", readTimeoutMs},
             {"connectTimeout", int64_t{0}}, {"httpProxy", ""}, {"httpsProxy", ""},
             {"noProxy", hostOf(port)}, {"socks5Proxy", ""}, {"socks5NetWork", ""},
             {"maxIdleConns", int64_t{0}}, {"ignoreSSL", false}};
}

std::string readAll(Response& r) {
  Result<std::string> body = r.Body->ReadAll();
  return body.ok() ? *body : "ERROR: " + body.error().Text();
}

class TraceCapture {
 public:
  TraceCapture() {
    SetTraceForTesting(true);
    SetTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~TraceCapture() {
    SetTraceSink(nullptr);
    SetTraceForTesting(std::nullopt);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Exchange, SendsExactRequestBytesAndReadsTheResponse) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Headers, (StringMap{{"content-length", "2"}}));
  EXPECT_EQ(readAll(*r), "{}");
  EXPECT_EQ(req.Domain, hostOf(peer.port()));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            "POST /?RegionId=cn+x HTTP/1.1\r\nHost: " + hostOf(peer.port()) +
                "\r\nUser-Agent: UA/1\r\nContent-Length: 0\r\nx-acs-action: Act\r\nx-acs-date: D\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
}

TEST(Exchange, SendsBodyWithItsLengthAndKeepsTheRecordsMethod) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Request req = apiRequest(peer.port());
  req.Method = "PUT";
  req.Body = std::string("a=1&b=2");
  req.Headers["content-type"] = "application/x-www-form-urlencoded";
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(peer.requests()[0],
            "PUT /?RegionId=cn+x HTTP/1.1\r\nHost: " + hostOf(peer.port()) +
                "\r\nUser-Agent: UA/1\r\nContent-Length: 7\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                "x-acs-action: Act\r\nx-acs-date: D\r\nAccept-Encoding: gzip\r\n\r\na=1&b=2");
}

TEST(Exchange, DecodesGzipAndDropsItsHeaders) {
  std::string packed = GzipMember("{\"RequestId\":\"r\"}");
  TestPeer peer([&](const std::string&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                 "\r\nX-Other: 1\r\n\r\n" + packed};
  });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Headers, (StringMap{{"x-other", "1"}}));
  EXPECT_EQ(readAll(*r), "{\"RequestId\":\"r\"}");
}

TEST(Exchange, TraceShowsRequestAndResponseWithTokensMasked) {
  TestPeer peer([](const std::string&, int) {
    return Reply{"HTTP/1.1 404 Not Found\r\nSet-Cookie: a\r\nContent-Length: 0\r\nset-cookie: b\r\n\r\n"};
  });
  Request req = apiRequest(peer.port());
  req.Headers["x-acs-security-token"] = "secret-token";
  req.Headers["Authorization"] = "ACS3-HMAC-SHA256 sig";
  std::vector<std::string> lines;
  {
    TraceCapture trace;
    Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Headers["set-cookie"], "a");
    EXPECT_EQ(r->StatusCode, 404);
    lines = trace.lines();
  }
  std::string h = hostOf(peer.port());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "> POST " + apiUrl(peer.port()), "> Authorization: ACS3-HMAC-SHA256 sig",
                       "> host: " + h, "> user-agent: UA/1", "> x-acs-action: Act", "> x-acs-date: D",
                       "> x-acs-security-token: ******", "< HTTP/1.1 404 Not Found", "< Set-Cookie: ab",
                       "< Content-Length: 0"}));
  EXPECT_NE(peer.requests()[0].find("x-acs-security-token: secret-token\r\n"), std::string::npos);

  // Off: nothing is written.
  TraceCapture sink;
  SetTraceForTesting(false);
  ASSERT_TRUE(DoRequest(req, runtimeMap(peer.port())).ok());
  EXPECT_TRUE(sink.lines().empty());
}

TEST(Exchange, RefusesHeaderInjectionBeforeSending) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Request req = apiRequest(peer.port());
  req.Headers["x-note"] = "v\r\nX-Injected: 1";
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port()) + "\": invalid header field value for \"x-note\"");
  req.Headers.erase("x-note");
  req.Method = "PO ST";
  EXPECT_FALSE(DoRequest(req, runtimeMap(peer.port())).ok());
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Exchange, FollowsRedirectAsGetAndDropsAuthorizationForAnotherHost) {
  TestPeer other([](const std::string&, int) { return Reply{kOk}; });
  TestPeer peer([&](const std::string&, int i) {
    if (i == 0) return Reply{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"};
    return Reply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.port()) +
                 "/far\r\nContent-Length: 0\r\n\r\n"};
  });
  Request req = apiRequest(peer.port());
  req.Body = std::string("payload");
  req.Headers["Authorization"] = "secret";
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(readAll(*r), "{}");
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u) << peer.requests()[1];
  EXPECT_NE(peer.requests()[1].find("Authorization: secret"), std::string::npos);
  EXPECT_EQ(peer.requests()[1].find("Content-Length"), std::string::npos);
  EXPECT_EQ(peer.requests()[1].find("payload"), std::string::npos);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].rfind("GET /far HTTP/1.1\r\nHost: localhost:" + std::to_string(other.port()), 0), 0u);
  EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos) << other.requests()[0];
}

TEST(Exchange, Keeps307MethodAndBody) {
  TestPeer peer([](const std::string&, int i) {
    return i == 0 ? Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"}
                  : Reply{kOk};
  });
  Request req = apiRequest(peer.port());
  req.Body = std::string("payload");
  ASSERT_TRUE(DoRequest(req, runtimeMap(peer.port())).ok());
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].rfind("POST /again HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(peer.requests()[1].find("Content-Length: 7\r\n"), std::string::npos);
}

TEST(Exchange, StopsAfterTenRedirects) {
  TestPeer peer([](const std::string&, int i) {
    return Reply{"HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n"};
  });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"http://" + hostOf(peer.port()) + "/r10\": stopped after 10 redirects");
  EXPECT_EQ(peer.requests().size(), 11u);
}

TEST(Exchange, ConnectionRefusedNamesTheAddressDialled) {
  int port = FreePort();
  Request req = apiRequest(port);
  Result<Response> r = DoRequest(req, runtimeMap(port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "Post \"" + apiUrl(port) + "\": dial tcp " + hostOf(port) + ": connect: connection refused");
  EXPECT_EQ(r.error().Kind(), FailureKind::kConnect);
}

// A hook URL is a credential: no trace line or error shows its path or query, nor those of
// the redirects it answers with, and it is sent to no other host.
TEST(Exchange, ASecretUrlIsShownByItsHostAloneAndStaysOnIt) {
  TestPeer other([](const std::string&, int) { return Reply{kOk}; });
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/far?t=T0KEN-3";
  TestPeer peer([&](const std::string&, int i) {
    const std::string next = i == 0 ? "/again?t=T0KEN-2" : elsewhere;
    return Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n"};
  });
  const int closed = FreePort();
  struct Row {
    int port;
    std::string error;
  } rows[] = {
      {peer.port(), "Post \"http://localhost:" + std::to_string(other.port()) +
                        "/...\": refused to follow a redirect to another host"},
      {closed, "Post \"http://" + hostOf(closed) + "/...\": dial tcp " + hostOf(closed) +
                   ": connect: connection refused"},
  };
  for (const Row& row : rows) {
    TraceCapture trace;
    Request req = apiRequest(row.port);
    req.Pathname = "/hook/T0KEN-1";
    Result<Response> r = DoRequestWithSecretUrl(req, runtimeMap(row.port));
    ASSERT_FALSE(r.ok()) << row.port;
    EXPECT_EQ(r.error().Text(), row.error);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "> POST http://" + hostOf(row.port) + "/...");
    for (const std::string& line : lines) EXPECT_EQ(line.find("T0KEN"), std::string::npos) << line;
  }
  ASSERT_EQ(peer.requests().size(), 2u);  // the same host's redirect was followed
  EXPECT_EQ(peer.requests()[1].rfind("POST /again?t=T0KEN-2 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(other.connections(), 0);
}

TEST(Exchange, NegativeConnectTimeoutFailsAtOnce) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Request req = apiRequest(peer.port());
  Map runtime = runtimeMap(peer.port());
  runtime["connectTimeout"] = int64_t{-1};
  Result<Response> r = DoRequest(req, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port()) + "\": dial tcp " + hostOf(peer.port()) + ": i/o timeout");
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Exchange, TimeoutBeforeHeadersFailsTheExchange) {
  TestPeer peer([](const std::string&, int) { return Reply{"", 5s, kOk}; });
  Request req = apiRequest(peer.port());
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = DoRequest(req, runtimeMap(peer.port(), 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port()) +
                                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(r.error().Kind(), FailureKind::kTimeout);
}

TEST(Exchange, TimeoutInBodyFailsTheReading) {
  TestPeer peer([](const std::string&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 5s, "defghij"};
  });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port(), 300));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(readAll(*r), "ERROR: context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST(Exchange, StalledPeerFailsWithoutOverallTimeout) {
  SetStallTimeoutForTesting(1s);
  TestPeer peer([](const std::string&, int) { return Reply{"", 8s, kOk}; });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port(), 0));
  SetStallTimeoutForTesting(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
}

TEST(Exchange, OversizedBodyFailsTheReading) {
  const size_t size = kMaxResponseBodyBytes + 1;
  TestPeer peer([&](const std::string&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x')};
  });
  Request req = apiRequest(peer.port());
  Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(readAll(*r), "ERROR: response body exceeds 8 MiB");
}

TEST(Exchange, PooledClientReusesItsConnectionPerSettings) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  for (int i = 0; i < 2; ++i) {
    Request req = apiRequest(peer.port());
    Result<Response> r = DoRequest(req, runtimeMap(peer.port(), 5000));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(peer.connections(), 1);
  Request req = apiRequest(peer.port());
  ASSERT_TRUE(DoRequest(req, runtimeMap(peer.port(), 6000)).ok());
  EXPECT_EQ(peer.connections(), 2);
}

TEST(Exchange, BadProxyTextFailsEveryTimeWithoutItsPassword) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Map runtime = runtimeMap(peer.port());
  runtime["noProxy"] = "";
  runtime["httpProxy"] = "http://user:secret@bad host:1";
  for (int i = 0; i < 2; ++i) {
    Request req = apiRequest(peer.port());
    Result<Response> r = DoRequest(req, runtime);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("parse proxy URL \"http://user:xxxxx@bad host:1\": ", 0), 0u) << r.error().Text();
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Exchange, ProxyPasswordNeverShownInErrorsOrTrace) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; });
  Map runtime = runtimeMap(peer.port());
  runtime["noProxy"] = "";
  runtime["httpProxy"] = "http://puser:Pr0xyPw/d@127.0.0.1:bad";
  Request req = apiRequest(peer.port());
  TraceCapture trace;
  Result<Response> r = DoRequest(req, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("parse proxy URL \"http://puser:xxxxx@127.0.0.1:bad\": ", 0), 0u) << r.error().Text();
  for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("Pr0xyPw"), std::string::npos) << line;
  EXPECT_EQ(peer.connections(), 0);
}

TEST(NewRuntimeObject, ReadsEachKeyOfItsKind) {
  RuntimeObject r = NewRuntimeObject(Map{{"ignoreSSL", true}, {"readTimeout", int64_t{10}},
                                         {"connectTimeout", 0}, {"httpsProxy", ""}, {"noProxy", "n"},
                                         {"maxIdleConns", 4}, {"ca", "pem"}, {"key", 5}});
  EXPECT_EQ(r.IgnoreSSL, true);
  EXPECT_EQ(r.ReadTimeout, 10);
  EXPECT_EQ(r.ConnectTimeout, 0);
  EXPECT_EQ(r.HttpsProxy, "");
  EXPECT_EQ(r.NoProxy, "n");
  EXPECT_EQ(r.MaxIdleConns, 4);
  EXPECT_EQ(r.CA, "pem");
  EXPECT_FALSE(r.Key.has_value());  // a value of another kind is not taken
  EXPECT_FALSE(r.HttpProxy.has_value());
  EXPECT_FALSE(NewRuntimeObject(Map{}).ReadTimeout.has_value());
}

// --- TLS ----------------------------------------------------------------------------

class TlsExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new TestCert(TestCert::Make("good", "IP:127.0.0.1"));
    wrongHost_ = new TestCert(TestCert::Make("wronghost", "IP:127.0.0.2"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(good_->dir);
    std::filesystem::remove_all(wrongHost_->dir);
    delete good_;
    delete wrongHost_;
  }
  Map tlsRuntime(int port, const std::string& ca) {
    Map m = runtimeMap(port);
    m["ca"] = ca;
    return m;
  }
  static TestCert* good_;
  static TestCert* wrongHost_;
};
TestCert* TlsExchange::good_ = nullptr;
TestCert* TlsExchange::wrongHost_ = nullptr;

TEST_F(TlsExchange, TrustedByCaSettingWithoutAlpn) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; }, good_);
  Request req = apiRequest(peer.port(), "https");
  // Unreadable blocks around the certificate are skipped.
  Result<Response> r = DoRequest(req, tlsRuntime(peer.port(), "junk\n" + good_->certPem + good_->keyPem));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(readAll(*r), "{}");
  EXPECT_FALSE(peer.alpnOffered());
  EXPECT_EQ(peer.requests()[0].rfind("POST /?RegionId=cn+x HTTP/1.1\r\nHost: " + hostOf(peer.port()) + "\r\n", 0), 0u);
}

TEST_F(TlsExchange, VerificationFailuresAreWorded) {
  struct Row {
    const char* why;
    const TestCert* served;
    std::string ca;
    std::string cause;
  };
  Row rows[] = {
      {"unknown authority", good_, "", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong host", wrongHost_, wrongHost_->certPem,
       "tls: failed to verify certificate: x509: certificate is valid for 127.0.0.2, not 127.0.0.1"},
  };
  for (const Row& row : rows) {
    TestPeer peer([](const std::string&, int) { return Reply{kOk}; }, row.served);
    Request req = apiRequest(peer.port(), "https");
    Result<Response> r = DoRequest(req, tlsRuntime(peer.port(), row.ca));
    ASSERT_FALSE(r.ok()) << row.why;
    EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port(), "https") + "\": " + row.cause) << row.why;
  }
}

TEST_F(TlsExchange, RefusesRedirectThatLeavesHttps) {
  TestPeer plain([](const std::string&, int) { return Reply{kOk}; });
  // Same host, other port: a redirect that would keep the Authorization header.
  TestPeer tls([&](const std::string&, int) {
    return Reply{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(plain.port()) +
                 "/x\r\nContent-Length: 0\r\n\r\n"};
  }, good_);
  Request req = apiRequest(tls.port(), "https");
  req.Headers["Authorization"] = "ACS3-HMAC-SHA256 Credential=AK,Signature=sig";
  Result<Response> r = DoRequest(req, tlsRuntime(tls.port(), good_->certPem));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "Post \"http://127.0.0.1:" + std::to_string(plain.port()) + "/x\": refused to follow a redirect from https to http");
  EXPECT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(plain.connections(), 0);
}

TEST_F(TlsExchange, IgnoreSslSkipsVerification) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; }, wrongHost_);
  Request req = apiRequest(peer.port(), "https");
  Map runtime = tlsRuntime(peer.port(), "");
  runtime["ignoreSSL"] = true;
  ASSERT_TRUE(DoRequest(req, runtime).ok());
}

TEST_F(TlsExchange, UnusableTlsSettingsFailBeforeConnecting) {
  TestPeer peer([](const std::string&, int) { return Reply{kOk}; }, good_);
  Request req = apiRequest(peer.port(), "https");
  Result<Response> r = DoRequest(req, tlsRuntime(peer.port(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Failed to parse root certificate");

  Map runtime = tlsRuntime(peer.port(), good_->certPem);
  runtime["cert"] = good_->certPem;
  runtime["key"] = wrongHost_->keyPem;
  r = DoRequest(req, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("tls: client certificate and private key do not match: ", 0), 0u) << r.error().Text();
  runtime["key"] = "not a key";
  EXPECT_EQ(DoRequest(req, runtime).error().Text().rfind("tls: cannot read client private key: ", 0), 0u);
  EXPECT_EQ(peer.connections(), 0);

  // The pooled client was never set up, so a good pair now works.
  runtime["key"] = good_->keyPem;
  ASSERT_TRUE(DoRequest(req, runtime).ok());
}

// --- Proxies ------------------------------------------------------------------------

class ProxyExchange : public TlsExchange {
 protected:
  // tinyproxy with Basic credentials on a free port, for this test only.
  std::unique_ptr<ChildProcess> startTinyproxy(int port) {
    confPath_ = good_->dir + "/tinyproxy-" + std::to_string(port) + ".conf";
    std::ofstream(confPath_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 5\nAllow 127.0.0.1\n"
                             << "BasicAuth user pa55\nDisableViaHeader Yes\nLogLevel Critical\n";
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", confPath_}, port);
  }
  std::string confPath_;
};

TEST_F(ProxyExchange, HttpProxyWithCredentialsForHttpAndHttpsTargets) {
  int proxyPort = FreePort();
  auto proxy = startTinyproxy(proxyPort);
  TestPeer plain([](const std::string&, int) { return Reply{kOk}; });
  TestPeer tls([](const std::string&, int) { return Reply{kOk}; }, good_);

  Request req = apiRequest(plain.port());
  Map runtime = runtimeMap(plain.port());
  runtime["noProxy"] = "";
  runtime["httpProxy"] = "http://user:pa55@127.0.0.1:" + std::to_string(proxyPort);
  Result<Response> r = DoRequest(req, runtime);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].find("pa55"), std::string::npos) << plain.requests()[0];
  EXPECT_EQ(plain.requests()[0].find("dXNlcjpwYTU1"), std::string::npos) << plain.requests()[0];

  Request sreq = apiRequest(tls.port(), "https");
  Map sruntime = tlsRuntime(tls.port(), good_->certPem);
  sruntime["noProxy"] = "";
  sruntime["httpsProxy"] = "http://user:pa55@127.0.0.1:" + std::to_string(proxyPort);
  r = DoRequest(sreq, sruntime);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].find("Proxy"), std::string::npos) << tls.requests()[0];
}

TEST_F(ProxyExchange, HttpProxyRejectsMissingCredentials) {
  int proxyPort = FreePort();
  auto proxy = startTinyproxy(proxyPort);
  TestPeer tls([](const std::string&, int) { return Reply{kOk}; }, good_);
  Request req = apiRequest(tls.port(), "https");
  Map runtime = tlsRuntime(tls.port(), good_->certPem);
  runtime["noProxy"] = "";
  runtime["httpsProxy"] = "http://127.0.0.1:" + std::to_string(proxyPort);
  Result<Response> r = DoRequest(req, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("407"), std::string::npos) << r.error().Text();
  EXPECT_EQ(tls.connections(), 0);
}

TEST_F(ProxyExchange, Socks5ProxyWithAndWithoutCredentials) {
  int proxyPort = FreePort();
  ChildProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u", "user", "-P",
                      "pa55"},
                     proxyPort);
  TestPeer tls([](const std::string&, int) { return Reply{kOk}; }, good_);
  Request req = apiRequest(tls.port(), "https");
  Map runtime = tlsRuntime(tls.port(), good_->certPem);
  runtime["noProxy"] = "";
  runtime["httpsProxy"] = "socks5://user:pa55@127.0.0.1:" + std::to_string(proxyPort);
  Result<Response> r = DoRequest(req, runtime);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].find("pa55"), std::string::npos);

  runtime["httpsProxy"] = "socks5://127.0.0.1:" + std::to_string(proxyPort);
  r = DoRequest(req, runtime);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tls.requests().size(), 1u);
}

// --- Deadlines ------------------------------------------------------------------------

// The run deadline is process-wide: set for one case, cleared after it.
class RunDeadlineFor {
 public:
  explicit RunDeadlineFor(std::chrono::milliseconds left) { SetRunDeadline(Clock::now() + left); }
  ~RunDeadlineFor() { ProcessStateForTesting::ClearRunDeadline(); }
};

Map viaProxy(Map runtime, int proxyPort) {
  runtime["noProxy"] = "";
  runtime["httpsProxy"] = "http://127.0.0.1:" + std::to_string(proxyPort);
  return runtime;
}

TEST_F(TlsExchange, RunDeadlineEndsEachPhaseAndNamesIt) {
  const Reply silent{"", 30s};
  TestPeer tlsSilent([&](const std::string&, int) { return silent; }, good_);
  TestPeer noHandshake([&](const std::string&, int) { return silent; });  // TCP only, never TLS
  TestPeer muteProxy([&](const std::string&, int) { return silent; });  // never answers CONNECT
  // Answers CONNECT, then reads the ClientHello as if it were a request and never replies.
  TestPeer openProxy([](const std::string&, int) { return Reply{"HTTP/1.1 200 Connection established\r\n\r\n"}; });
  TestPeer headerDrip([](const std::string&, int) {
    return Reply{.head = "HTTP/1.1 200 OK\r\n", .dripEvery = 400ms, .drip = "X-Slow: abc\r\n"};
  });
  TestPeer bodyDrip([](const std::string&, int) {
    return Reply{.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", .dripEvery = 400ms};
  });
  TestPeer slowRedirects([](const std::string&, int) {
    return Reply{"", 400ms, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  });

  struct Row {
    const char* why;
    Request request;
    Map runtime;
    std::string url;  // of the hop that failed
    std::string cause;
    bool inBody = false;  // the exchange succeeds and reading the body fails
  };
  int tls = tlsSilent.port();
  Row rows[] = {
      {"silent after TLS", apiRequest(tls, "https"), tlsRuntime(tls, good_->certPem), apiUrl(tls, "https"),
       "run deadline passed while waiting for the response headers"},
      {"TCP accepted, no handshake", apiRequest(noHandshake.port(), "https"),
       tlsRuntime(noHandshake.port(), good_->certPem), apiUrl(noHandshake.port(), "https"),
       "run deadline passed during the TLS handshake with " + hostOf(noHandshake.port())},
      {"CONNECT never answered", apiRequest(tls, "https"), viaProxy(tlsRuntime(tls, good_->certPem), muteProxy.port()),
       apiUrl(tls, "https"), "run deadline passed while waiting for the CONNECT answer of proxy " + hostOf(muteProxy.port())},
      {"TLS stalls behind a proxy that answered", apiRequest(tls, "https"),
       viaProxy(tlsRuntime(tls, good_->certPem), openProxy.port()), apiUrl(tls, "https"),
       "run deadline passed during the TLS handshake with " + hostOf(tls)},
      {"header lines drip", apiRequest(headerDrip.port()), runtimeMap(headerDrip.port()), apiUrl(headerDrip.port()),
       "run deadline passed while reading the response headers"},
      {"body drips", apiRequest(bodyDrip.port()), runtimeMap(bodyDrip.port()), apiUrl(bodyDrip.port()),
       "run deadline passed while reading the response body", true},
      {"each redirect is slow", apiRequest(slowRedirects.port()), runtimeMap(slowRedirects.port()),
       "http://" + hostOf(slowRedirects.port()) + "/again", "run deadline passed while waiting for the response headers"},
  };
  for (Row& row : rows) {
    RunDeadlineFor deadline(1s);
    auto start = Clock::now();
    Result<Response> r = DoRequest(row.request, row.runtime);
    std::string text;
    if (row.inBody) {
      ASSERT_TRUE(r.ok()) << row.why << ": " << r.error().Text();
      text = readAll(*r);
      row.cause = "ERROR: Post \"" + row.url + "\": " + row.cause;
    } else {
      ASSERT_FALSE(r.ok()) << row.why;
      text = r.error().Text();
      row.cause = "Post \"" + row.url + "\": " + row.cause;
    }
    auto took = Clock::now() - start;
    EXPECT_EQ(text, row.cause) << row.why;
    EXPECT_GE(took, 990ms) << row.why;
    EXPECT_LT(took, 2500ms) << row.why;
  }
}

TEST(Exchange, CallDeadlineTighterThanTheRunsAndOnePassedBeforeStart) {
  TestPeer peer([](const std::string&, int) { return Reply{"", 30s}; });
  RunDeadlineFor run(10s);
  {
    ScopedDeadline call(Clock::now() + 300ms);
    ScopedDeadline looser(Clock::now() + 5s);  // cannot loosen the outer scope
    Request req = apiRequest(peer.port());
    auto start = Clock::now();
    Result<Response> r = DoRequest(req, runtimeMap(peer.port(), 5000));
    EXPECT_LT(Clock::now() - start, 1500ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port()) + "\": call deadline passed while waiting for the response headers");
  }
  {
    ScopedDeadline passed(Clock::now() - 1ms);
    Request req = apiRequest(peer.port());
    Result<Response> r = DoRequest(req, runtimeMap(peer.port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(peer.port()) + "\": call deadline passed before the request was sent");
  }
  EXPECT_EQ(peer.connections(), 1);
}

// Failures that used to be misreported: each is worded for what happened.
TEST_F(TlsExchange, FailureTextsSayWhatHappened) {
  TestPeer cutInHeaders([](const std::string&, int) {
    return Reply{.head = "HTTP/1.1 200 OK\r\nContent-Le", .close = true};
  });
  TestPeer openProxy([](const std::string&, int) { return Reply{"HTTP/1.1 200 Connection established\r\n\r\n"}; });
  TestPeer bodyDrip([](const std::string&, int) {
    return Reply{.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", .dripEvery = 400ms};
  });
  int target = FreePort();  // never dialled: the proxy only pretends to tunnel

  Request req = apiRequest(cutInHeaders.port());
  Result<Response> r = DoRequest(req, runtimeMap(cutInHeaders.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(cutInHeaders.port()) + "\": unexpected EOF while reading the response headers");

  // The proxy answered CONNECT, so the time-out is the target's handshake, not the proxy's.
  req = apiRequest(target, "https");
  Map runtime = viaProxy(tlsRuntime(target, good_->certPem), openProxy.port());
  runtime["connectTimeout"] = int64_t{1};
  r = DoRequest(req, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + apiUrl(target, "https") + "\": TLS handshake with " + hostOf(target) + ": i/o timeout");

  // A drip is progress: the no-progress limit never fires, the deadline ends it.
  SetStallTimeoutForTesting(1s);
  {
    RunDeadlineFor deadline(2500ms);
    req = apiRequest(bodyDrip.port());
    r = DoRequest(req, runtimeMap(bodyDrip.port()));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(readAll(*r), "ERROR: Post \"" + apiUrl(bodyDrip.port()) + "\": run deadline passed while reading the response body");
  }
  SetStallTimeoutForTesting(std::nullopt);
}

}  // namespace
}  // namespace tg::transport
