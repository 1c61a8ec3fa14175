// The wording of transport failures: the facts about a failed libcurl transfer and the
// peer certificate's names, turned into the cause texts callers and log filters match,
// and the one error form every transport failure takes.
//
//   TransferFailure f{.Code = rc, .DialAddress = "127.0.0.1:443"};
//   Error e = exchangeError("POST", url, describeFailure(f));   // Post "url": cause
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/process_state.h"
#include "common/result.h"

namespace tg::transport {

// What a failed transfer was doing, in the order an exchange goes through them.
enum class Phase {
  kUnknown,
  kBeforeStart,  // the deadline had passed before the hop began
  kResolve,
  kConnect,  // TCP, to the target or to the first proxy
  kProxyTls,  // the TLS handshake with an https proxy
  kProxyTunnel,  // waiting for the proxy's answer to CONNECT
  kTlsHandshake,  // with the target, inside any tunnel
  kSend,
  kAwaitHeaders,
  kReadHeaders,
  kReadBody,
};

// Facts about a failed libcurl transfer, gathered so the cause can be worded by a pure
// function.
struct TransferFailure {
  int Code = 0;  // CURLcode
  std::string CurlText;  // error buffer, or curl_easy_strerror when empty
  long OsErrno = 0;
  long VerifyResult = 0;  // X509 verification result
  std::string VerifyReason;  // already worded TLS reason, when known
  std::string DialAddress;  // host:port being connected to
  std::string LookupHost;  // host name being resolved
  bool ViaProxy = false;  // the failing connection was the one to the proxy
  bool OverallTimeoutPassed = false;  // the ReadTimeout setting's
  int64_t StallSeconds = 0;  // the no-progress limit in force, 0 when none
  Phase Where = Phase::kUnknown;
  std::string TargetAddress;  // host:port of the hop's URL, for the TLS handshake
  bool Stalled = false;  // no byte moved for StallSeconds
  std::optional<DeadlineKind> DeadlinePassed;  // the run's or this call's, not ReadTimeout's
};
std::string describeFailure(const TransferFailure& failure);
FailureKind failureKind(const TransferFailure& failure);

// Names of a peer certificate, for the host name mismatch message.
struct PeerNames {
  bool Captured = false;
  bool HasSanExtension = false;
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
  std::string CommonName;
};
std::string hostMismatchReason(const PeerNames& names, const std::string& host);

// "POST" -> "Post": the form transport errors start with.
std::string methodTitle(std::string_view method);
// The transport's one error form: Method "url": cause.
Error exchangeError(std::string_view method, std::string_view url, std::string_view cause,
                    FailureKind kind = FailureKind::kOther);
// That form for a failed transfer, worded by describeFailure and of its kind.
Error transferError(std::string_view method, std::string_view url, const TransferFailure& failure);

}  // namespace tg::transport
