#include "client/transport/failure.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace tg::transport {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace

std::string hostMismatchReason(const PeerNames& names, const std::string& host) {
  if (!names.Captured) return "x509: certificate is not valid for " + host;
  if (!names.HasSanExtension && !names.CommonName.empty()) {
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  std::string valid;
  if (isIpLiteral(host)) {
    if (names.IpAddresses.empty()) {
      return "x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs";
    }
    valid = joinNames(names.IpAddresses);
  } else {
    valid = joinNames(names.DnsNames);
  }
  if (valid.empty()) return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + valid + ", not " + host;
}

namespace {

// What was going on, for a deadline's text: "... deadline passed while reading the
// response body". Operators read these to tell a dead proxy from a slow service.
std::string phaseWords(const TransferFailure& f) {
  switch (f.Where) {
    case Phase::kBeforeStart:
      return "before the request was sent";
    case Phase::kResolve:
      return "while resolving " + f.LookupHost;
    case Phase::kConnect:
      return std::string("while connecting to ") + (f.ViaProxy ? "proxy " : "") + f.DialAddress;
    case Phase::kProxyTls:
      return "during the TLS handshake with proxy " + f.DialAddress;
    case Phase::kProxyTunnel:
      return "while waiting for the CONNECT answer of proxy " + f.DialAddress;
    case Phase::kTlsHandshake:
      return "during the TLS handshake with " + f.TargetAddress;
    case Phase::kSend:
      return "while sending the request";
    case Phase::kUnknown:
    case Phase::kAwaitHeaders:
      return "while waiting for the response headers";
    case Phase::kReadHeaders:
      return "while reading the response headers";
    case Phase::kReadBody:
      return "while reading the response body";
  }
  return "";
}

// A time-out of our own limits (connect time-out, no-progress limit), in the "op addr:
// i/o timeout" form that log filters match; `unknown` is what a failure without a known
// phase is taken for.
std::string ioTimeout(const TransferFailure& f, Phase unknown) {
  Phase where = f.Where == Phase::kUnknown ? unknown : f.Where;
  std::string proxied = f.ViaProxy ? "proxyconnect tcp: " : "";
  switch (where) {
    case Phase::kResolve:
      return proxied + "dial tcp: lookup " + f.LookupHost + ": i/o timeout";
    case Phase::kBeforeStart:
    case Phase::kConnect:
      return proxied + "dial tcp " + f.DialAddress + ": i/o timeout";
    case Phase::kProxyTunnel:
      return "proxyconnect tcp: read tcp " + f.DialAddress + ": i/o timeout (no answer to CONNECT)";
    case Phase::kProxyTls:
      return "proxyconnect tcp: TLS handshake with " + f.DialAddress + ": i/o timeout";
    case Phase::kTlsHandshake:
      // The proxy, if any, has done its part: the stall is the target's.
      return "TLS handshake with " + f.TargetAddress + ": i/o timeout";
    default:
      return "read tcp " + f.DialAddress + ": i/o timeout";
  }
}

}  // namespace

std::string describeFailure(const TransferFailure& f) {
  std::string cause;
  switch (f.Code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause = "dial tcp: lookup " + f.LookupHost + ": no such host";
      break;
    case CURLE_COULDNT_CONNECT: {
      std::string reason = f.OsErrno == ECONNREFUSED ? "connection refused"
                           : f.OsErrno != 0          ? lowerFirst(std::strerror(static_cast<int>(f.OsErrno)))
                                                     : f.CurlText;
      cause = "dial tcp " + f.DialAddress + ": connect: " + reason;
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
      // Callers and tests match the ReadTimeout text whole; it keeps the wording other
      // clients of the service print.
      if (f.OverallTimeoutPassed) {
        return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      }
      if (f.DeadlinePassed) {
        return (*f.DeadlinePassed == DeadlineKind::kRun ? "run" : "call") +
               std::string(" deadline passed ") + phaseWords(f);
      }
      if (f.Stalled || f.CurlText.starts_with("Operation too slow")) {
        // Only said when not one byte moved: a slow drip is bounded by a deadline instead.
        return ioTimeout(f, Phase::kAwaitHeaders) + " (no data for " +
               std::to_string(f.StallSeconds) + " seconds)";
      }
      if (f.Code == CURLE_ABORTED_BY_CALLBACK) return f.CurlText;
      return ioTimeout(f, Phase::kConnect);
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " +
             (f.VerifyReason.empty() ? f.CurlText : f.VerifyReason);
    default:
      return f.CurlText;
  }
  return f.ViaProxy ? "proxyconnect tcp: " + cause : cause;
}

FailureKind failureKind(const TransferFailure& f) {
  switch (f.Code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      // Through a proxy the only name looked up here is the proxy's, as the text says.
      return f.Code == CURLE_COULDNT_RESOLVE_PROXY || f.ViaProxy ? FailureKind::kProxyNotResolved
                                                                  : FailureKind::kHostNotResolved;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      // The progress callback aborts for our own limits; anything else is not a time-out.
      return f.OverallTimeoutPassed || f.DeadlinePassed || f.Stalled ||
                     f.CurlText.starts_with("Operation too slow")
                 ? FailureKind::kTimeout
                 : FailureKind::kOther;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::kTls;
    default:
      return FailureKind::kOther;
  }
}

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i == 0 ? ToUpperAscii(out[i]) : ToLowerAscii(out[i]);
  }
  return out;
}

Error exchangeError(std::string_view method, std::string_view url, std::string_view cause,
                    FailureKind kind) {
  std::string text = methodTitle(method);
  text += " \"";
  text += url;
  text += "\": ";
  text += cause;
  return Error(std::move(text), kind);
}

Error transferError(std::string_view method, std::string_view url, const TransferFailure& f) {
  return exchangeError(method, url, describeFailure(f), failureKind(f));
}

}  // namespace tg::transport
