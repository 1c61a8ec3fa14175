#include <gtest/gtest.h>

#include <cerrno>

#include "client/transport/failure.h"

namespace tg::transport {
namespace {

// libcurl result codes, as TransferFailure carries them.
enum : int {
  CURLE_COULDNT_RESOLVE_PROXY = 5,
  CURLE_COULDNT_RESOLVE_HOST = 6,
  CURLE_COULDNT_CONNECT = 7,
  CURLE_OPERATION_TIMEDOUT = 28,
  CURLE_ABORTED_BY_CALLBACK = 42,
  CURLE_SSL_CONNECT_ERROR = 35,
  CURLE_SEND_ERROR = 55,
  CURLE_PEER_FAILED_VERIFICATION = 60,
};

TEST(DescribeFailure, WordsLibcurlResultsAndTellsTheirKind) {
  struct Row {
    TransferFailure f;
    std::string want;
    FailureKind kind;
  };
  Row rows[] = {
      {{.Code = CURLE_COULDNT_RESOLVE_HOST, .LookupHost = "nohost.example"},
       "dial tcp: lookup nohost.example: no such host", FailureKind::kHostNotResolved},
      {{.Code = CURLE_COULDNT_RESOLVE_PROXY, .LookupHost = "proxy.example", .ViaProxy = true},
       "proxyconnect tcp: dial tcp: lookup proxy.example: no such host", FailureKind::kProxyNotResolved},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ECONNREFUSED, .DialAddress = "127.0.0.1:443"},
       "dial tcp 127.0.0.1:443: connect: connection refused", FailureKind::kConnect},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ENETUNREACH, .DialAddress = "10.0.0.1:443"},
       "dial tcp 10.0.0.1:443: connect: network is unreachable", FailureKind::kConnect},
      {{.Code = CURLE_COULDNT_CONNECT, .OsErrno = ECONNREFUSED, .DialAddress = "127.0.0.1:3128", .ViaProxy = true},
       "proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused", FailureKind::kConnect},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .CurlText = "Connection timed out after 1 ms", .DialAddress = "h:443"},
       "dial tcp h:443: i/o timeout", FailureKind::kTimeout},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .OverallTimeoutPassed = true},
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", FailureKind::kTimeout},
      {{.Code = CURLE_OPERATION_TIMEDOUT, .CurlText = "Operation too slow. Less than 1 bytes/sec", .DialAddress = "h:443",
        .StallSeconds = 120},
       "read tcp h:443: i/o timeout (no data for 120 seconds)", FailureKind::kTimeout},
      // Our progress callback also aborts when the run's deadline passes.
      {{.Code = CURLE_ABORTED_BY_CALLBACK, .Where = Phase::kReadBody, .DeadlinePassed = DeadlineKind::kRun},
       "run deadline passed while reading the response body", FailureKind::kTimeout},
      {{.Code = CURLE_ABORTED_BY_CALLBACK, .CurlText = "Callback aborted"}, "Callback aborted", FailureKind::kOther},
      {{.Code = CURLE_PEER_FAILED_VERIFICATION, .VerifyReason = "x509: certificate signed by unknown authority"},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", FailureKind::kTls},
      {{.Code = CURLE_SSL_CONNECT_ERROR, .CurlText = "OpenSSL SSL_connect: Connection reset by peer"},
       "OpenSSL SSL_connect: Connection reset by peer", FailureKind::kTls},
      {{.Code = CURLE_SEND_ERROR, .CurlText = "Failed sending data to the peer"}, "Failed sending data to the peer",
       FailureKind::kOther},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeFailure(row.f), row.want);
    // The kind travels on the error; its text is the wording above, unchanged.
    const Error e = transferError("POST", "https://h/", row.f);
    EXPECT_EQ(e.Text(), "Post \"https://h/\": " + row.want);
    EXPECT_EQ(e.Kind(), row.kind) << row.want;
  }
}

// Each time-out names the phase it ended; the proxy is blamed only for its own part.
TEST(DescribeFailure, WordsTimeoutsByPhase) {
  const TransferFailure base{.Code = CURLE_OPERATION_TIMEDOUT, .DialAddress = "10.0.0.9:3128",
                             .LookupHost = "proxy.example", .ViaProxy = true,
                             .TargetAddress = "api.example:443"};
  auto at = [&](Phase where, std::optional<DeadlineKind> kind = DeadlineKind::kRun) {
    TransferFailure f = base;
    f.Where = where;
    f.DeadlinePassed = kind;
    return f;
  };
  auto stalled = [&](Phase where) {
    TransferFailure f = at(where, std::nullopt);
    f.Code = CURLE_ABORTED_BY_CALLBACK;
    f.Stalled = true;
    f.StallSeconds = 120;
    return f;
  };
  struct Row {
    TransferFailure f;
    std::string want;
  };
  Row rows[] = {
      {at(Phase::kBeforeStart), "run deadline passed before the request was sent"},
      {at(Phase::kResolve), "run deadline passed while resolving proxy.example"},
      {at(Phase::kConnect), "run deadline passed while connecting to proxy 10.0.0.9:3128"},
      {at(Phase::kProxyTls), "run deadline passed during the TLS handshake with proxy 10.0.0.9:3128"},
      {at(Phase::kProxyTunnel), "run deadline passed while waiting for the CONNECT answer of proxy 10.0.0.9:3128"},
      {at(Phase::kTlsHandshake), "run deadline passed during the TLS handshake with api.example:443"},
      {at(Phase::kSend), "run deadline passed while sending the request"},
      {at(Phase::kAwaitHeaders, DeadlineKind::kCall), "call deadline passed while waiting for the response headers"},
      {at(Phase::kReadHeaders), "run deadline passed while reading the response headers"},
      {at(Phase::kReadBody), "run deadline passed while reading the response body"},
      // The connect time-out, by where it struck.
      {at(Phase::kResolve, std::nullopt), "proxyconnect tcp: dial tcp: lookup proxy.example: i/o timeout"},
      {at(Phase::kProxyTunnel, std::nullopt),
       "proxyconnect tcp: read tcp 10.0.0.9:3128: i/o timeout (no answer to CONNECT)"},
      {at(Phase::kTlsHandshake, std::nullopt), "TLS handshake with api.example:443: i/o timeout"},
      // Our no-progress check: said only when no byte moved.
      {stalled(Phase::kTlsHandshake), "TLS handshake with api.example:443: i/o timeout (no data for 120 seconds)"},
      {stalled(Phase::kReadBody), "read tcp 10.0.0.9:3128: i/o timeout (no data for 120 seconds)"},
      // The ReadTimeout setting keeps the text callers match, whatever the phase.
      {[&] { TransferFailure f = at(Phase::kTlsHandshake, std::nullopt); f.OverallTimeoutPassed = true; return f; }(),
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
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

}  // namespace
}  // namespace tg::transport
