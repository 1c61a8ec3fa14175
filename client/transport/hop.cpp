#include "client/transport/hop.h"

#include <climits>

#include "client/transport/curl_handles.h"
#include "client/transport/request_form.h"
#include "client/transport/tls_internal.h"

namespace tg::transport {
namespace {

void setBlob(CURL* h, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

// The roots a TLS peer (the target or an https proxy) is checked against: the CA setting
// and nothing else, or the system's, where SSL_CERT_FILE and SSL_CERT_DIR apply as they do
// for OpenSSL software (libcurl alone keeps its build-time roots), else where
// FindSystemRoots found them.
void applyRoots(CURL* h, const HttpTransport& tr, CURLoption blob, CURLoption file,
                CURLoption dir) {
  if (tr.RootsPem) {
    setBlob(h, blob, *tr.RootsPem);
    curl_easy_setopt(h, dir, static_cast<char*>(nullptr));
    return;
  }
  if (tr.CaFile) curl_easy_setopt(h, file, tr.CaFile->c_str());
  if (tr.CaDir) curl_easy_setopt(h, dir, tr.CaDir->c_str());
  // Where the system's roots were found, they are the only ones: libcurl's build-time
  // places are left out, so that the hashed directory, when it was chosen, spares parsing
  // the whole bundle on every run (the same roots, at about half of a run's CPU).
  if (tr.RootsFound) {
    if (!tr.CaFile) curl_easy_setopt(h, file, static_cast<char*>(nullptr));
    if (!tr.CaDir) curl_easy_setopt(h, dir, static_cast<char*>(nullptr));
  }
  if (!tr.CaFile && !tr.CaDir) curl_easy_setopt(h, file, static_cast<char*>(nullptr));
}

const std::optional<ProxySetting>& firstProxy(const HttpTransport& tr) {
  return tr.Socks5 ? tr.Socks5 : tr.Proxy;
}

void applyProxy(CURL* h, const HttpTransport& tr) {
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  const std::optional<ProxySetting>& main = tr.Proxy ? tr.Proxy : tr.Socks5;
  curl_easy_setopt(h, CURLOPT_PROXY, main ? main->Url.c_str() : "");
  if (tr.Proxy && tr.Socks5) curl_easy_setopt(h, CURLOPT_PRE_PROXY, tr.Socks5->Url.c_str());
  if (main && (main->User || main->Password)) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, main->User.value_or("").c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, main->Password.value_or("").c_str());
  }
  // A SOCKS proxy in front of an HTTP one cannot take credentials through libcurl's
  // options; they ride in its URL, which is never shown.
  if (tr.Proxy && tr.Socks5 && (tr.Socks5->User || tr.Socks5->Password)) {
    std::string url = "socks5h://" + tr.Socks5->User.value_or("") + ":" +
                      tr.Socks5->Password.value_or("") + "@" + tr.Socks5->Host + ":" +
                      std::to_string(tr.Socks5->Port);
    curl_easy_setopt(h, CURLOPT_PRE_PROXY, url.c_str());
  }
  if (main && main->Scheme == "https") {
    if (!tr.VerifyPeer) {
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else {
      applyRoots(h, tr, CURLOPT_PROXY_CAINFO_BLOB, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH);
    }
  }
}

void applyTls(CURL* h, const HttpTransport& tr, Transfer& t) {
  if (!tr.VerifyPeer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  applyRoots(h, tr, CURLOPT_CAINFO_BLOB, CURLOPT_CAINFO, CURLOPT_CAPATH);
  if (tr.ClientCertPem && tr.ClientKeyPem) {
    setBlob(h, CURLOPT_SSLCERT_BLOB, *tr.ClientCertPem);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    setBlob(h, CURLOPT_SSLKEY_BLOB, *tr.ClientKeyPem);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  capturePeerNames(h, &t.peer);
}

// --- Where the transfer stands ----------------------------------------------------------

int onSocketOpened(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->progress.SocketOpened = true;
  return CURL_SOCKOPT_OK;
}

int onConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->progress.RequestStarted = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl tells what it sends only to a debug callback; what went out shows how far the
// connection got when a time-out ends it.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  TransferProgress& p = static_cast<Transfer*>(user)->progress;
  if (type == CURLINFO_SSL_DATA_OUT || type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    p.SentAnything = true;
  }
  if (type == CURLINFO_HEADER_OUT && std::string_view(data, size).starts_with("CONNECT ")) {
    p.ConnectSent = true;
  }
  return 0;
}

// Also runs the no-progress check: libcurl's own low-speed check counts a slow drip as
// no progress and never looks at the connect phase.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  TransferProgress& p = t->progress;
  p.UploadTotal = ultotal;
  p.Uploaded = ulnow;
  if (t->stall.count() <= 0) return 0;
  long long moved = dlnow + ulnow + p.HeaderBytes;
  auto now = std::chrono::steady_clock::now();
  if (moved != p.LastMoved) {
    p.LastMoved = moved;
    p.LastMoveAt = now;
    return 0;
  }
  if (now - p.LastMoveAt < t->stall) return 0;
  p.Stalled = true;
  return 1;
}

void applyLimits(CURL* h, const HopLimits& limits, Transfer& t) {
  if (limits.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  if (limits.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
  t.stall = limits.stall;
  t.progress.LastMoveAt = std::chrono::steady_clock::now();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // only feeds onDebug; nothing is printed
}

void applyBasics(CURL* h, const HttpTransport& tr, const Hop& hop, Transfer& t) {
  curl_easy_reset(h);  // keeps the handle's live connections
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  // Idle connections have no age limit of their own.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
  if (tr.LocalAddr && !tr.LocalAddr->empty()) {
    std::string iface = "host!" + *tr.LocalAddr;
    curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  }
}

// The request line's method and body, as libcurl is told them.
void applyMethodAndBody(CURL* h, const Hop& hop) {
  static const std::string kNoBody;
  const std::optional<std::string>& body = *hop.body;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && (!body || body->empty())) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& data = body ? *body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// Builds the header list; nullptr only when memory ran out.
SlistPtr headerList(const Hop& hop, Transfer& t) {
  const std::optional<std::string>& body = *hop.body;
  std::vector<std::string> lines =
      wireHeaders(hop.method, *hop.headers, hop.host, body ? body->size() : 0, body.has_value(),
                  &t.sentAcceptEncoding);
  // Lines libcurl would add on its own; an empty entry suppresses each, while a record
  // header of the same name is still sent as given.
  for (const char* suppressed : {"Accept:", "Content-Type:", "Expect:", "Proxy-Connection:"}) {
    lines.push_back(suppressed);
  }
  SlistPtr list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return nullptr;
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

Phase phaseOf(CURL* h, const Transfer& t, const HttpTransport& tr, const Hop& hop) {
  const TransferProgress& p = t.progress;
  if (t.headersDone) return Phase::kReadBody;
  if (p.HeaderSeen) return Phase::kReadHeaders;
  if (p.RequestStarted) {
    return p.UploadTotal > 0 && p.Uploaded < p.UploadTotal ? Phase::kSend : Phase::kAwaitHeaders;
  }
  if (!p.SocketOpened) return Phase::kResolve;
  // A SOCKS5 negotiation sends nothing libcurl reports, so it counts as connecting.
  if (!p.SentAnything) return Phase::kConnect;
  if (p.ConnectSent) {
    long answer = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &answer);
    if (answer == 0) return Phase::kProxyTunnel;
  } else if (tr.Proxy && tr.Proxy->Scheme == "https") {
    return Phase::kProxyTls;
  }
  return hop.parts.Scheme == "https" ? Phase::kTlsHandshake : Phase::kAwaitHeaders;
}

std::string defaultPortFor(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

Result<UrlParts> splitUrl(const std::string& url) {
  // libcurl's parser, not SplitUrl: the parts as libcurl connects to them, and its wording.
  CurlUrlPtr u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  return UrlParts{urlPart(u.get(), CURLUPART_SCHEME).value_or(""),
                  urlPart(u.get(), CURLUPART_HOST).value_or(""), urlPart(u.get(), CURLUPART_PORT)};
}

std::string hostName(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return authority.substr(0, close == std::string::npos ? authority.size() : close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string dialAddressOf(const HttpTransport& tr, const UrlParts& target) {
  const std::optional<ProxySetting>& first = firstProxy(tr);
  if (first) return first->Host + ":" + std::to_string(first->Port);
  return target.Host + ":" + target.Port.value_or(defaultPortFor(target.Scheme));
}

CURLcode performHop(CURL* h, const HttpTransport& tr, const Hop& hop, const HopLimits& limits,
                    Transfer& t) {
  applyBasics(h, tr, hop, t);
  SlistPtr headers = headerList(hop, t);
  if (!headers) return CURLE_OUT_OF_MEMORY;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  SlistPtr proxyHeaders(curl_slist_append(nullptr, "Proxy-Connection:"));
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders.get());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  applyMethodAndBody(h, hop);
  applyProxy(h, tr);
  applyTls(h, tr, t);
  applyLimits(h, limits, t);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && t.body) t.body->Finish();
  return rc;
}

DetachHop::~DetachHop() {
  curl_easy_setopt(h_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, nullptr);
  curl_easy_setopt(h_, CURLOPT_DEBUGDATA, nullptr);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
}

TransferFailure gatherFailure(CURL* h, CURLcode rc, const Transfer& t, const HttpTransport& tr,
                              const Hop& hop, const HopLimits& limits) {
  TransferFailure f;
  f.Code = rc;
  f.CurlText = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.OsErrno);
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &f.VerifyResult);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // libcurl checks the host name itself, after OpenSSL accepted the chain.
    bool hostMismatch = f.CurlText.find("target host name") != std::string::npos;
    f.VerifyReason = hostMismatch || f.VerifyResult == 0 ? hostMismatchReason(t.peer, hostName(hop.host))
                                                         : verifyFailureReason(f.VerifyResult);
  }
  const std::optional<ProxySetting>& first = firstProxy(tr);
  std::string dialHost = first ? first->Host : hop.parts.Host;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0' && port != 0) {
    std::string addr(ip);
    f.DialAddress = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                    std::to_string(port);
  } else {
    f.DialAddress = dialAddressOf(tr, hop.parts);
  }
  f.LookupHost = rc == CURLE_COULDNT_RESOLVE_PROXY || first ? dialHost : hostName(hop.host);
  f.ViaProxy = first.has_value();
  f.TargetAddress = hop.parts.Host + ":" + hop.parts.Port.value_or(defaultPortFor(hop.parts.Scheme));
  f.Where = phaseOf(h, t, tr, hop);
  f.StallSeconds = limits.stall.count() > 0 ? limits.stall.count() : 0;
  f.Stalled = t.progress.Stalled ||
              (rc == CURLE_OPERATION_TIMEDOUT && limits.connectLimitIsStall && !t.progress.RequestStarted);
  if (limits.connectLimitIsStall) f.StallSeconds = limits.connectTimeoutMs / 1000;
  // Once the request is under way only the deadline's time-out can end a hop with
  // CURLE_OPERATION_TIMEDOUT; before that the clock tells it from the connect time-out.
  const std::optional<ExchangeDeadline>& d = limits.deadline;
  if (d && rc == CURLE_OPERATION_TIMEDOUT &&
      (t.progress.RequestStarted || std::chrono::steady_clock::now() >= d->At)) {
    if (d->Kind) {
      f.DeadlinePassed = *d->Kind;
    } else {
      f.OverallTimeoutPassed = true;
    }
  }
  // libcurl reports a refused CONNECT tunnel as a connect failure without an OS error.
  if (rc == CURLE_COULDNT_CONNECT && f.OsErrno == 0) f.Code = CURLE_RECV_ERROR;
  return f;
}

}  // namespace tg::transport
