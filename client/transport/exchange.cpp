#include "client/transport/exchange.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <utility>

#include "client/transport/env_snapshot.h"
#include "client/transport/failure.h"
#include "client/transport/hop.h"
#include "client/transport/pool.h"
#include "client/transport/process_state.h"
#include "client/transport/request_form.h"
#include "client/transport/settings.h"
#include "client/transport/trace.h"
#include "client/transport/transfer.h"
#include "common/text.h"
#include "common/url.h"

namespace tg::transport {
namespace {

constexpr int kMaxRedirects = 10;

// The body is taken in whole during the exchange; a failure while it arrived is kept and
// reported by ReadAll, where the caller expects read errors.
class BufferedBody final : public ByteStream {
 public:
  explicit BufferedBody(Result<std::string> content) : content_(std::move(content)) {}
  Result<std::string> ReadAll() override {
    if (!content_.ok()) return content_.error();
    return std::exchange(content_.value(), std::string());
  }

 private:
  Result<std::string> content_;
};

// Whether the exchange's URLs may be shown.
enum class UrlSecrecy { kShown, kSecret };

// --- Prepare ------------------------------------------------------------------------------

struct Prepared {
  std::string method;
  std::string host;  // Host line, with the port when the request names one
  std::string url;
  UrlParts parts;
  UrlSecrecy secrecy = UrlSecrecy::kShown;

  // A URL as traces and errors may name it.
  std::string shown(const std::string& any) const {
    return secrecy == UrlSecrecy::kSecret ? MaskedUrl(any) : any;
  }
  // An error naming `any`, with it shown as it may be.
  Error hiding(const Error& error, const std::string& any) const {
    if (secrecy == UrlSecrecy::kShown || any.empty()) return error;
    std::string text = error.Text();
    const std::string masked = shown(any);
    for (size_t at = text.find(any); at != std::string::npos; at = text.find(any, at + masked.size())) {
      text.replace(at, any.size(), masked);
    }
    return Error(text);
  }
};

// Everything that can be refused before a connection is made.
Result<Prepared> prepare(Request& request, UrlSecrecy secrecy) {
  Prepared p;
  p.secrecy = secrecy;
  p.method = request.Method.value_or("GET");
  std::string protocol = ToLowerAscii(request.Protocol.value_or("http"));
  if (auto it = request.Headers.find("host"); it != request.Headers.end() && it->second) {
    p.host = *it->second;
  }
  if (request.Port) p.host += ":" + std::to_string(*request.Port);
  request.Domain = p.host;
  p.url = buildUrl(protocol, p.host, request.Pathname.value_or(""), request.Query);
  debugLog("> %s %s", {p.method, p.shown(p.url)});

  if (!isHttpToken(p.method)) return Error("invalid method \"" + p.method + "\"");
  if (p.host.empty()) return exchangeError(p.method, p.shown(p.url), "no Host in request URL");
  Result<UrlParts> parts = splitUrl(p.url);
  if (!parts.ok()) return p.hiding(parts.error(), p.url);
  p.parts = std::move(parts).value();
  for (const auto& [name, value] : request.Headers) {
    if (!value) continue;
    if (auto problem = checkHeader(name, *value)) return exchangeError(p.method, p.shown(p.url), *problem);
  }
  return p;
}

void traceRequestHeaders(const StringMap& headers) {
  for (const auto& [name, value] : headers) {
    if (!value || name == "content-length") continue;
    debugLog("> %s: %s", {name, traceHeaderValue(name, *value)});
  }
}

// --- Time limits ----------------------------------------------------------------------------

// Far enough for any setting, near enough that the clock arithmetic cannot overflow.
constexpr int64_t kLongestReadTimeoutMs = int64_t{1} << 40;

std::optional<ExchangeDeadline> exchangeDeadline(const HttpTransport& tr) {
  std::optional<ExchangeDeadline> d;
  if (tr.ReadTimeoutMs > 0) {
    auto ms = std::chrono::milliseconds(std::min(tr.ReadTimeoutMs, kLongestReadTimeoutMs));
    d = ExchangeDeadline{Clock::now() + ms, std::nullopt};
  }
  if (std::optional<Deadline> e = EffectiveDeadline(); e && (!d || e->At < d->At)) {
    d = ExchangeDeadline{e->At, e->Kind};
  }
  return d;
}

// The limits of the next hop; fails once the deadline has passed, so no hop starts late.
Result<HopLimits> limitsFor(const HttpTransport& tr, const std::optional<ExchangeDeadline>& d,
                            const Prepared& first, const Hop& hop) {
  const std::string& method = first.method;
  HopLimits l;
  l.deadline = d;
  long connectMs = tr.ConnectTimeoutSeconds > 0
                       ? static_cast<long>(std::min<int64_t>(tr.ConnectTimeoutSeconds, LONG_MAX / 1000) * 1000)
                       : 0;
  if (d) {
    // Rounded up, so libcurl never gives up before the deadline this code checks against.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(d->At - Clock::now()).count();
    if (left <= 0) {
      TransferFailure f{.Code = CURLE_OPERATION_TIMEDOUT, .OverallTimeoutPassed = !d->Kind,
                        .Where = Phase::kBeforeStart, .DeadlinePassed = d->Kind};
      return transferError(method, first.shown(hop.url), f);
    }
    l.timeoutMs = static_cast<long>(left);
    l.connectTimeoutMs = connectMs > 0 ? std::min<long>(connectMs, l.timeoutMs) : l.timeoutMs;
  } else {
    // Without a deadline the no-progress limit also bounds the connect phase, which
    // libcurl would otherwise allow 300 s.
    l.stall = ProcessState::Get().StallLimit();
    l.connectLimitIsStall = connectMs == 0;
    l.connectTimeoutMs = connectMs > 0 ? connectMs : static_cast<long>(l.stall.count() * 1000);
  }
  if (tr.ConnectTimeoutSeconds < 0) {
    TransferFailure f{.Code = CURLE_OPERATION_TIMEDOUT,
                      .DialAddress = dialAddressOf(tr, hop.parts),
                      .ViaProxy = tr.Proxy || tr.Socks5};
    return transferError(method, first.shown(hop.url), f);
  }
  return l;
}

// --- Follow ---------------------------------------------------------------------------------

// Whether a header survives a redirect to dest: only to the same host or its subdomains.
bool sameSite(const std::string& initialHost, const std::string& destHost) {
  std::string a = ToLowerAscii(hostName(initialHost));
  std::string b = ToLowerAscii(hostName(destHost));
  return a == b || (b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 &&
                    b[b.size() - a.size() - 1] == '.');
}

bool isRedirect(const Transfer& t) {
  return t.header("location") != nullptr && (t.status == 301 || t.status == 302 || t.status == 303 ||
                                             t.status == 307 || t.status == 308);
}

// Turns `hop` into the request a redirect asks for; false when the answer is final.
// Failures name the method the caller asked for, whatever a redirect turned it into.
Result<bool> followRedirect(CURL* h, const Transfer& t, const Prepared& first, int redirects,
                            Hop& hop, StringMap& headers, std::optional<std::string>& body) {
  char* next = nullptr;
  if (!isRedirect(t) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
      next == nullptr) {
    return false;
  }
  std::string nextUrl(next);
  const std::string shownNext = first.shown(nextUrl);
  Result<UrlParts> nextParts = splitUrl(nextUrl);
  if (!nextParts.ok()) return exchangeError(first.method, shownNext, first.hiding(nextParts.error(), nextUrl).Text());
  // The signed request, its Authorization header and the answer that drives the caller's
  // decision never travel in clear text once the caller asked for TLS.
  std::string nextScheme = ToLowerAscii(nextParts->Scheme);
  if (hop.parts.Scheme == "https" && nextScheme != "https") {
    return exchangeError(first.method, shownNext,
                         "refused to follow a redirect from https to " + nextScheme);
  }
  std::string nextHost = nextParts->Host + (nextParts->Port ? ":" + *nextParts->Port : "");
  // A secret URL's request goes nowhere but where its owner sent it.
  if (first.secrecy == UrlSecrecy::kSecret &&
      (ToLowerAscii(nextParts->Host) != ToLowerAscii(hop.parts.Host) ||
       nextParts->Port.value_or("") != hop.parts.Port.value_or(""))) {
    return exchangeError(first.method, shownNext, "refused to follow a redirect to another host");
  }
  if (redirects == kMaxRedirects) {
    return exchangeError(first.method, shownNext,
                         "stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  if (t.status != 307 && t.status != 308) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    body.reset();
  }
  if (!sameSite(first.host, nextHost)) {
    std::erase_if(headers, [](const auto& entry) {
      return EqualsIgnoreCase(entry.first, "authorization") || EqualsIgnoreCase(entry.first, "www-authenticate") ||
             EqualsIgnoreCase(entry.first, "cookie") || EqualsIgnoreCase(entry.first, "cookie2");
    });
  }
  hop.url = nextUrl;
  hop.host = nextHost;
  hop.parts = std::move(nextParts).value();
  return true;
}

// --- Respond --------------------------------------------------------------------------------

// Why the body could not be read in whole, once the header block had arrived.
std::optional<Error> bodyFailure(CURL* h, CURLcode rc, const Transfer& t,
                                 const HttpTransport& tr, const Prepared& first,
                                 const Hop& hop, const HopLimits& limits) {
  if (t.body) {
    if (std::optional<std::string> failure = t.body->Failure()) return Error(*failure);
  }
  if (rc == CURLE_OK) return std::nullopt;
  TransferFailure f = gatherFailure(h, rc, t, tr, hop, limits);
  if (f.OverallTimeoutPassed) {
    // The wording other clients of the service use for the same event; callers match it.
    return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                 FailureKind::kTimeout);
  }
  if (f.DeadlinePassed) return transferError(first.method, first.shown(hop.url), f);
  return Error(describeFailure(f), failureKind(f));
}

Response respond(Transfer& t, std::optional<Error> failure, const Prepared& first) {
  Response response;
  response.StatusCode = t.status;
  if (t.body && t.body->Gzip()) {
    std::erase_if(t.headers, [](const auto& h) {
      return EqualsIgnoreCase(h.first, "content-encoding") || EqualsIgnoreCase(h.first, "content-length");
    });
  }
  debugLog("< HTTP/1.1 %s", {t.statusText});
  std::vector<std::pair<std::string, std::string>> grouped;  // name as delivered, values
  for (const auto& [name, value] : t.headers) {
    std::string key = ToLowerAscii(name);
    if (!response.Headers.count(key)) {
      response.Headers[key] = value;
      grouped.emplace_back(name, value);
    } else {
      for (auto& g : grouped) {
        if (EqualsIgnoreCase(g.first, key)) g.second += value;
      }
    }
  }
  for (const auto& [name, values] : grouped) {
    debugLog("< %s: %s", {name, EqualsIgnoreCase(name, "location") ? first.shown(values) : values});
  }

  Result<std::string> content = failure ? Result<std::string>(std::move(*failure))
                                        : Result<std::string>(t.body ? t.body->TakeBody() : "");
  response.Body = std::make_shared<BufferedBody>(std::move(content));
  return response;
}


// Prepare, lease, perform, follow, respond.
Result<Response> exchange(Request& request, const Map& runtime, UrlSecrecy secrecy) {
  RuntimeObject rt = NewRuntimeObject(runtime);
  Result<Prepared> prepared = prepare(request, secrecy);
  if (!prepared.ok()) return prepared.error();
  const Prepared& first = *prepared;

  std::shared_ptr<PooledClient> pooled = ClientPool::Get().For(getClientTag(rt, first.host));
  Result<const HttpTransport*> settings =
      pooled->Init([&] { return getHttpTransport(request, rt, ReadEnvSnapshot()); });
  if (!settings.ok()) return settings.error();
  const HttpTransport& tr = **settings;
  traceRequestHeaders(request.Headers);

  std::optional<ExchangeDeadline> deadline = exchangeDeadline(tr);
  HandleLease lease(*pooled);
  if (lease.get() == nullptr) return exchangeError(first.method, first.shown(first.url), "out of memory");

  StringMap headers = request.Headers;
  std::optional<std::string> body = request.Body;
  Hop hop{first.method, first.url, first.host, first.parts, &headers, &body};
  for (int redirects = 0;; ++redirects) {
    Result<HopLimits> limits = limitsFor(tr, deadline, first, hop);
    if (!limits.ok()) return limits.error();
    Transfer t;
    DetachHop detach(lease.get());  // runs after the last look at the handle's facts
    CURLcode rc = performHop(lease.get(), tr, hop, *limits, t);
    if (rc != CURLE_OK && !t.headersDone) {
      return transferError(first.method, first.shown(hop.url),
                           gatherFailure(lease.get(), rc, t, tr, hop, *limits));
    }
    if (!t.headersDone) {
      // The peer closed the connection inside the header block: there is no response.
      return exchangeError(first.method, first.shown(hop.url), "unexpected EOF while reading the response headers");
    }
    Result<bool> followed = rc == CURLE_OK ? followRedirect(lease.get(), t, first, redirects, hop, headers, body)
                                           : Result<bool>(false);
    if (!followed.ok()) return followed.error();
    if (*followed) continue;
    return respond(t, bodyFailure(lease.get(), rc, t, tr, first, hop, *limits), first);
  }
}

}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<Response> DoRequest(Request& request, const Map& runtime) {
  return exchange(request, runtime, UrlSecrecy::kShown);
}

Result<Response> DoRequestWithSecretUrl(Request& request, const Map& runtime) {
  return exchange(request, runtime, UrlSecrecy::kSecret);
}

}  // namespace tg::transport
