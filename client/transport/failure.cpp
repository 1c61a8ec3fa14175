#include <curl/curl.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client/transport/exchange_internal.h"

namespace tg::transport {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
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
      if (f.OverallTimeoutPassed) {
        return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      }
      if (f.CurlText.starts_with("Operation too slow")) {
        return "read tcp " + f.DialAddress + ": i/o timeout (no data for " +
               std::to_string(f.StallSeconds) + " seconds)";
      }
      cause = "dial tcp " + f.DialAddress + ": i/o timeout";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " +
             (f.VerifyReason.empty() ? f.CurlText : f.VerifyReason);
    default:
      return f.CurlText;
  }
  return f.ViaProxy ? "proxyconnect tcp: " + cause : cause;
}

}  // namespace tg::transport
