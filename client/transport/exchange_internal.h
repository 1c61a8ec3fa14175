// Pure stages of the HTTP exchange, exposed so tests can call them one at a time:
// client tags, proxy choice, URL building, header checks, the debug trace switch and
// the wording of transport failures.
//
//   EnvSnapshot env = ReadEnvSnapshot();
//   Result<std::optional<ProxySetting>> p = getHttpProxy("https", host, runtime, env);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/http.h"
#include "client/transport/process_state.h"
#include "common/result.h"
#include "common/text.h"
#include "common/value.h"

namespace tg::transport {

// Response bodies are held in memory; anything larger fails the reading.
inline constexpr size_t kMaxResponseBodyBytes = size_t{8} << 20;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kTraceWord = "acs";

// The environment variables the exchange consults, read in one go.
struct EnvSnapshot {
  OptString HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY, no_proxy;
  OptString SSL_CERT_FILE, SSL_CERT_DIR;
};
EnvSnapshot ReadEnvSnapshot();

std::string getClientTag(const RuntimeObject& runtime, const std::string& host);

// The bypass list; protocol is accepted for symmetry with getHttpProxy and not used.
std::vector<std::string> getNoProxy(const std::string& protocol, const RuntimeObject& runtime,
                                    const EnvSnapshot& env);

// A proxy as libcurl is told about it. Credentials stay apart from Url so they never
// reach a log line or an error text.
struct ProxySetting {
  std::string Url;  // scheme://host:port with the scheme libcurl understands
  std::string Scheme;  // "http", "https" or "socks5h"
  std::string Host;  // as in the URL (IPv6 in brackets)
  int64_t Port = 0;
  OptString User;
  OptString Password;
};

// Parses a proxy text; the error is the URL parser's message, with any password masked.
Result<ProxySetting> parseProxyUrl(const std::string& text);

Result<std::optional<ProxySetting>> getHttpProxy(const std::string& protocol,
                                                 const std::string& host,
                                                 const RuntimeObject& runtime,
                                                 const EnvSnapshot& env);

// Everything a pooled client fixes at its first successful exchange.
struct HttpTransport {
  std::optional<ProxySetting> Proxy;
  std::optional<ProxySetting> Socks5;  // opened first, before any HTTP proxy
  bool VerifyPeer = true;
  OptString RootsPem;  // the only trusted roots, when set
  OptString CaFile;  // system roots moved elsewhere by SSL_CERT_FILE / SSL_CERT_DIR
  OptString CaDir;
  OptString ClientCertPem;
  OptString ClientKeyPem;
  int64_t ConnectTimeoutSeconds = 0;  // 0: no limit of our own; negative: fail at once
  int64_t ReadTimeoutMs = 0;  // overall, all redirects included; 0 or less: none
  OptString LocalAddr;
  size_t MaxIdle = 2;  // idle connections kept for the tag's host
};

// Checks and resolves the settings of a pooled client; no connection is made.
Result<HttpTransport> getHttpTransport(const Request& request, const RuntimeObject& runtime,
                                       const EnvSnapshot& env);

// Replaces a password in the user-info part of a URL-like text with "xxxxx", whatever
// characters it holds.
std::string maskUrlPassword(std::string_view text);

// name=value pairs in byte order of names, form-escaped.
std::string buildQueryString(const StringMap& query);
std::string buildUrl(const std::string& protocol, const std::string& host,
                     const std::string& pathname, const StringMap& query);

bool isHttpToken(std::string_view text);
// Error text when a header would break the request framing, else nothing.
std::optional<std::string> checkHeader(std::string_view name, std::string_view value);

// "POST" -> "Post": the form transport errors start with.
std::string methodTitle(std::string_view method);
// The transport's one error form: Method "url": cause.
Error exchangeError(std::string_view method, std::string_view url, std::string_view cause);

// The header lines to send, in wire order, each "Name: value".
std::vector<std::string> wireHeaders(const std::string& method, const StringMap& headers,
                                     const std::string& host, size_t bodyLength, bool hasBody,
                                     bool* sentAcceptEncoding);

// Debug trace; switched on by DEBUG when the process starts (see ProcessState).
bool traceEnabledFor(std::string_view debugText);
void debugLog(std::string_view format, std::initializer_list<std::string_view> values);
// Trace value of a request header: tokens are masked.
std::string traceHeaderValue(std::string_view name, std::string_view value);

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

// Names of a peer certificate, for the host name mismatch message.
struct PeerNames {
  bool Captured = false;
  bool HasSanExtension = false;
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
  std::string CommonName;
};
std::string hostMismatchReason(const PeerNames& names, const std::string& host);

}  // namespace tg::transport
