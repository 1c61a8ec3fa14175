// One hop of an exchange: one request sent with a leased easy handle and its whole answer
// taken in, under the time limits in force; and the facts about a failed hop.
//
//   Transfer t;
//   CURLcode rc = performHop(lease.get(), transport, hop, limits, t);
//   if (rc != CURLE_OK) describeFailure(gatherFailure(lease.get(), rc, t, transport, hop, limits));
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/transport/failure.h"
#include "client/transport/process_state.h"
#include "client/transport/settings.h"
#include "client/transport/transfer.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

struct UrlParts {
  std::string Scheme;
  std::string Host;  // host name or bracketed IPv6 literal
  OptString Port;  // only when written in the URL
};
Result<UrlParts> splitUrl(const std::string& url);
// "h:1" -> "h", "[::1]:1" -> "[::1]".
std::string hostName(const std::string& authority);

struct Hop {
  std::string method;
  std::string url;
  std::string host;  // Host line
  UrlParts parts;  // of url
  const StringMap* headers;
  const std::optional<std::string>* body;
};

// The earliest limit on an exchange and whose it is: the ReadTimeout setting's when Kind
// is unset, else the run's or this call's.
struct ExchangeDeadline {
  Clock::time_point At;
  std::optional<DeadlineKind> Kind;
};

struct HopLimits {
  std::optional<ExchangeDeadline> deadline;
  long timeoutMs = 0;  // whole hop; 0: none
  long connectTimeoutMs = 0;  // resolving, connecting, tunnel and TLS handshake
  std::chrono::seconds stall{0};  // no byte for this long fails the hop; 0: no check
  bool connectLimitIsStall = false;
};

// host:port of the first connection a hop opens: the first proxy's, else the target's.
std::string dialAddressOf(const HttpTransport& tr, const UrlParts& target);

// The roots a TLS peer is checked against, set on the handle through the given options
// (the target's, or an https proxy's): the transport's CA setting, else the system's.
void applyRoots(CURL* h, const HttpTransport& tr, CURLoption blob, CURLoption file,
                CURLoption dir);

CURLcode performHop(CURL* h, const HttpTransport& tr, const Hop& hop, const HopLimits& limits,
                    Transfer& t);

// Unhooks a hop's Transfer from the handle once the hop is done with. A pooled handle
// outlives it, and libcurl reports closing an idle connection to the debug callback.
class DetachHop {
 public:
  explicit DetachHop(CURL* h) : h_(h) {}
  ~DetachHop();
  DetachHop(const DetachHop&) = delete;
  DetachHop& operator=(const DetachHop&) = delete;

 private:
  CURL* h_;
};

TransferFailure gatherFailure(CURL* h, CURLcode rc, const Transfer& t, const HttpTransport& tr,
                              const Hop& hop, const HopLimits& limits);

}  // namespace tg::transport
