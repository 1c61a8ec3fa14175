#include <gtest/gtest.h>

#include <cerrno>

#include "client/transport/exchange_internal.h"

namespace tg::transport {
namespace {

// libcurl result codes, as TransferFailure carries them.
enum : int {
  CURLE_COULDNT_RESOLVE_HOST = 6,
  CURLE_COULDNT_CONNECT = 7,
  CURLE_OPERATION_TIMEDOUT = 28,
  CURLE_SEND_ERROR = 55,
  CURLE_PEER_FAILED_VERIFICATION = 60,
};

TEST(BuildQueryString, SortsAndFormEscapes) {
  StringMap q{{"RegionId", "cn x"}, {"InstanceIds", "[\"i-1\"]"}, {"Empty", std::nullopt}, {"k~", "a-_.~/+"}};
  EXPECT_EQ(buildQueryString(q), "Empty=&InstanceIds=%5B%22i-1%22%5D&RegionId=cn+x&k~=a-_.~%2F%2B");
  EXPECT_EQ(buildQueryString({}), "");
}

TEST(BuildUrl, AppendsQueryWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(buildUrl("https", "h", "/", {{"a", "1"}}), "https://h/?a=1");
  EXPECT_EQ(buildUrl("https", "h", "/p?x=1", {{"a", "1"}}), "https://h/p?x=1&a=1");
  EXPECT_EQ(buildUrl("http", "h:8", "", {}), "http://h:8");
}

TEST(CheckHeader, RefusesBrokenNamesAndValuesNamingOnlyTheHeader) {
  EXPECT_FALSE(checkHeader("x-acs-date", "2024").has_value());
  EXPECT_FALSE(checkHeader("x", "").has_value());
  EXPECT_EQ(checkHeader("bad name", "v"), "invalid header field name \"bad name\"");
  EXPECT_EQ(checkHeader("a\r\nb", "v"), "invalid header field name \"a\\x0d\\x0ab\"");
  EXPECT_EQ(checkHeader("", "v"), "invalid header field name \"\"");
  EXPECT_EQ(checkHeader("x", "secret\r\nInjected: 1"), "invalid header field value for \"x\"");
  EXPECT_EQ(checkHeader("x", std::string("a\0b", 3)), "invalid header field value for \"x\"");
}

TEST(ExchangeError, TitleCasesTheMethod) {
  EXPECT_EQ(exchangeError("POST", "https://h/", "boom").Text(), "Post \"https://h/\": boom");
  EXPECT_EQ(exchangeError("get", "u", "c").Text(), "Get \"u\": c");
}

TEST(WireHeaders, OrdersHostAgentLengthSortedRestThenEncoding) {
  StringMap h{{"user-agent", "UA"}, {"x-b", "2"}, {"host", "h"}, {"Authorization", "A"},
              {"x-a", ""}, {"content-length", "99"}, {"x-unset", std::nullopt}, {"HOST", "evil"}};
  bool ae = false;
  EXPECT_EQ(wireHeaders("POST", h, "h", 0, false, &ae),
            (std::vector<std::string>{"Host: h", "User-Agent: UA", "Content-Length: 0", "Authorization: A",
                                      "x-a;", "x-b: 2", "Accept-Encoding: gzip"}));
  EXPECT_TRUE(ae);
}

TEST(WireHeaders, LengthAndEncodingRules) {
  struct Row {
    const char* why;
    std::string method;
    StringMap headers;
    std::optional<size_t> body;
    std::vector<std::string> want;
  };
  Row rows[] = {
      {"GET without body sends no length", "GET", {}, std::nullopt, {"Host: h", "Accept-Encoding: gzip"}},
      {"HEAD sends neither", "HEAD", {}, std::nullopt, {"Host: h"}},
      {"DELETE without body sends 0", "DELETE", {}, std::nullopt, {"Host: h", "Content-Length: 0", "Accept-Encoding: gzip"}},
      {"body length", "PUT", {}, 5, {"Host: h", "Content-Length: 5", "Accept-Encoding: gzip"}},
      {"own Accept-Encoding", "GET", {{"Accept-Encoding", "br"}}, std::nullopt, {"Host: h", "Accept-Encoding: br"}},
      {"Range stops gzip", "GET", {{"Range", "bytes=0-1"}}, std::nullopt, {"Host: h", "Range: bytes=0-1"}},
      {"other case does not", "GET", {{"accept-encoding", "br"}}, std::nullopt,
       {"Host: h", "accept-encoding: br", "Accept-Encoding: gzip"}},
  };
  for (const Row& row : rows) {
    bool ae = false;
    EXPECT_EQ(wireHeaders(row.method, row.headers, "h", row.body.value_or(0), row.body.has_value(), &ae), row.want)
        << row.why;
  }
}

TEST(TraceSwitch, OnlyAnExactCommaSeparatedPart) {
  struct Row { const char* debug; bool on; };
  Row rows[] = {{"acs", true}, {"sdk,acs,x", true}, {"x,acs", true}, {"", false},
                {" acs", false}, {"ACS", false}, {"acsx", false}, {"sdk, acs", false}};
  for (const Row& row : rows) EXPECT_EQ(traceEnabledFor(row.debug), row.on) << '"' << row.debug << '"';
}

TEST(TraceHeaderValue, MasksTokensOnly) {
  EXPECT_EQ(traceHeaderValue("x-acs-security-token", "tok"), "******");
  EXPECT_EQ(traceHeaderValue("x-acs-bearer-token", "tok"), "******");
  EXPECT_EQ(traceHeaderValue("Authorization", "ACS3-HMAC-SHA256 x"), "ACS3-HMAC-SHA256 x");
}

TEST(DescribeFailure, WordsLibcurlResults) {
  struct Row {
    TransferFailure f;
    std::string want;
  };
  Row rows[] = {
      {{.Code = CURLE_COULDNT_RESOLVE_HOST, .LookupHost = "nohost.example"},
       "dial tcp: lookup nohost.example: no such host"},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ECONNREFUSED, .DialAddress = "127.0.0.1:443"},
       "dial tcp 127.0.0.1:443: connect: connection refused"},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ENETUNREACH, .DialAddress = "10.0.0.1:443"},
       "dial tcp 10.0.0.1:443: connect: network is unreachable"},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ECONNREFUSED, .DialAddress = "127.0.0.1:3128", .ViaProxy = true},
       "proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused"},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .CurlText = "Connection timed out after 1 ms", .DialAddress = "h:443"},
       "dial tcp h:443: i/o timeout"},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .OverallTimeoutPassed = true},
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .CurlText = "Operation too slow. Less than 1 bytes/sec", .DialAddress = "h:443",
        .StallSeconds = 120},
       "read tcp h:443: i/o timeout (no data for 120 seconds)"},
      {{.Code = CURLE_PEER_FAILED_VERIFICATION, .VerifyReason = "x509: certificate signed by unknown authority"},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {{.Code = CURLE_SEND_ERROR, .CurlText = "Failed sending data to the peer"}, "Failed sending data to the peer"},
  };
  for (const Row& row : rows) EXPECT_EQ(describeFailure(row.f), row.want);
}

TEST(HostMismatchReason, NamesWhatTheCertificateIsValidFor) {
  PeerNames dns{.Captured = true, .HasSanExtension = true, .DnsNames = {"a.example", "b.example"}};
  EXPECT_EQ(hostMismatchReason(dns, "c.example"), "x509: certificate is valid for a.example, b.example, not c.example");
  EXPECT_EQ(hostMismatchReason(dns, "127.0.0.1"),
            "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs");
  PeerNames ip{.Captured = true, .HasSanExtension = true, .IpAddresses = {"127.0.0.2"}};
  EXPECT_EQ(hostMismatchReason(ip, "127.0.0.1"), "x509: certificate is valid for 127.0.0.2, not 127.0.0.1");
  PeerNames legacy{.Captured = true, .CommonName = "h"};
  EXPECT_EQ(hostMismatchReason(legacy, "h"), "x509: certificate relies on legacy Common Name field, use SANs instead");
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

}  // namespace
}  // namespace tg::transport
