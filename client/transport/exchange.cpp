#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "client/transport/curl_handles.h"
#include "client/transport/exchange_internal.h"
#include "client/transport/http.h"
#include "client/transport/tls_internal.h"

namespace tg::transport {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> stallOverrideSeconds{-1};

int64_t stallSeconds() {
  int64_t o = stallOverrideSeconds.load();
  return o >= 0 ? o : kStallTimeout.count();
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- URL pieces -------------------------------------------------------------------

struct UrlParts {
  std::string Scheme;
  std::string Host;  // host name or bracketed IPv6 literal
  OptString Port;  // only when written in the URL
};

Result<UrlParts> splitUrl(const std::string& url) {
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

std::string defaultPortFor(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// --- Response bodies ----------------------------------------------------------------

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

// --- One transfer ---------------------------------------------------------------------

struct Transfer {
  bool sentAcceptEncoding = false;
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest block
  // Set on the blank line that ends a final (non-1xx) header block: a time-out after it
  // belongs to the body.
  bool headersDone = false;
  std::string body;
  bool tooLarge = false;
  bool gzip = false;
  bool gzipStarted = false;
  bool gzipEnded = false;
  std::string gzipError;
  z_stream zs{};
  PeerNames peer;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (gzipStarted) inflateEnd(&zs);
  }

  const std::string* header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
      if (iequals(name, lowerName)) return &value;
    }
    return nullptr;
  }

  bool append(const char* data, size_t len) {
    if (body.size() + len > kMaxResponseBodyBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    return true;
  }

  // Gzip bodies may hold several members, one after another.
  bool inflateChunk(const char* data, size_t len) {
    if (!gzipStarted) {
      if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        gzipError = "gzip: cannot start decoder";
        return false;
      }
      gzipStarted = true;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(len);
    while (true) {
      if (gzipEnded) {
        if (zs.avail_in == 0) return true;
        inflateReset(&zs);
        gzipEnded = false;
      }
      char out[16384];
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (!append(out, sizeof out - zs.avail_out)) return false;
      if (rc == Z_STREAM_END) {
        gzipEnded = true;
        continue;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) return true;
      if (rc != Z_OK) {
        gzipError = std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid data");
        return false;
      }
    }
  }

  // Called once the transfer ended without error.
  void finishGzip() {
    if (gzip && gzipStarted && !gzipEnded && gzipError.empty()) gzipError = "unexpected EOF";
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headersDone = false;
    size_t space = line.find(' ');
    t->statusText = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    t->status = std::atol(t->statusText.c_str());
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->headersDone = true;
      const std::string* encoding = t->header("content-encoding");
      t->gzip = t->sentAcceptEncoding && encoding != nullptr && iequals(*encoding, "gzip");
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // A folded line continues the previous header's value.
    size_t start = line.find_first_not_of(" \t");
    t->headers.back().second += " ";
    t->headers.back().second += line.substr(start);
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      size_t first = value.find_first_not_of(" \t");
      value = first == std::string_view::npos ? std::string_view() : value.substr(first);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  bool ok = t->gzip ? t->inflateChunk(data, len) : t->append(data, len);
  return ok ? len : 0;
}

// --- Pooled clients -------------------------------------------------------------------

// Each idle easy handle keeps its own live connection; handles are never shared by two
// transfers at once, because a libcurl connection cache is not safe for that.
struct PooledClient {
  std::mutex mutex;
  bool ifInit = false;
  HttpTransport transport;

  std::mutex idleMutex;
  std::vector<CurlEasyPtr> idle;

  CurlEasyPtr take() {
    {
      std::lock_guard<std::mutex> lock(idleMutex);
      if (!idle.empty()) {
        CurlEasyPtr h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return CurlEasyPtr(curl_easy_init());
  }

  void giveBack(CurlEasyPtr handle) {
    std::unique_lock<std::mutex> lock(idleMutex);
    if (idle.size() < transport.MaxIdle) {
      idle.push_back(std::move(handle));
      return;
    }
    lock.unlock();
    handle.reset();
  }
};

class HandleLease {
 public:
  explicit HandleLease(PooledClient& client) : client_(client), handle_(client.take()) {}
  ~HandleLease() {
    if (handle_) client_.giveBack(std::move(handle_));
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  PooledClient& client_;
  CurlEasyPtr handle_;
};

std::shared_ptr<PooledClient> pooledClientFor(const std::string& tag) {
  static std::mutex poolMutex;
  static std::map<std::string, std::shared_ptr<PooledClient>> clientPool;
  std::lock_guard<std::mutex> lock(poolMutex);
  std::shared_ptr<PooledClient>& entry = clientPool[tag];
  if (!entry) entry = std::make_shared<PooledClient>();
  return entry;
}

// --- Sending one hop --------------------------------------------------------------------

struct Hop {
  std::string method;
  std::string url;
  std::string host;  // Host line
  const StringMap* headers;
  const std::optional<std::string>* body;
};

void setBlob(CURL* h, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

// The roots a TLS peer (the target or an https proxy) is checked against: the CA setting
// and nothing else, or the system's, where SSL_CERT_FILE and SSL_CERT_DIR apply as they do
// for OpenSSL software (libcurl alone keeps its build-time roots).
void applyRoots(CURL* h, const HttpTransport& tr, CURLoption blob, CURLoption file,
                CURLoption dir) {
  if (tr.RootsPem) {
    setBlob(h, blob, *tr.RootsPem);
    curl_easy_setopt(h, dir, static_cast<char*>(nullptr));
    return;
  }
  if (tr.CaFile) curl_easy_setopt(h, file, tr.CaFile->c_str());
  if (tr.CaDir) curl_easy_setopt(h, dir, tr.CaDir->c_str());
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

// Sends one request and waits for the whole answer.
CURLcode perform(CURL* h, const HttpTransport& tr, const Hop& hop, long timeoutMs, Transfer& t) {
  curl_easy_reset(h);  // keeps the handle's live connections
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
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

  const std::optional<std::string>& body = *hop.body;
  size_t bodyLength = body ? body->size() : 0;
  std::vector<std::string> lines = wireHeaders(hop.method, *hop.headers, hop.host, bodyLength,
                                               body.has_value(), &t.sentAcceptEncoding);
  // Lines libcurl would add on its own; an empty entry suppresses each, while a record
  // header of the same name is still sent as given.
  for (const char* suppressed : {"Accept:", "Content-Type:", "Expect:", "Proxy-Connection:"}) {
    lines.push_back(suppressed);
  }
  SlistPtr headerList;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
    headerList.release();
    headerList.reset(grown);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  SlistPtr proxyHeaders(curl_slist_append(nullptr, "Proxy-Connection:"));
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders.get());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  static const std::string kNoBody;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && bodyLength == 0) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& data = body ? *body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  applyProxy(h, tr);
  applyTls(h, tr, t);

  if (tr.ConnectTimeoutSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(tr.ConnectTimeoutSeconds, LONG_MAX / 1000) * 1000));
  }
  if (timeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) t.finishGzip();
  return rc;
}

// Where a hop connects first: the proxy when there is one.
struct DialTarget {
  std::string host;
  std::string port;
  bool viaProxy;
};

DialTarget dialTarget(const HttpTransport& tr, const UrlParts& url) {
  const std::optional<ProxySetting>& first = tr.Socks5 ? tr.Socks5 : tr.Proxy;
  if (first) return {first->Host, std::to_string(first->Port), true};
  return {url.Host, url.Port.value_or(defaultPortFor(url.Scheme)), false};
}

TransferFailure gatherFailure(CURL* h, CURLcode rc, const Transfer& t, const DialTarget& dial,
                              const std::string& host, bool overallPassed) {
  TransferFailure f;
  f.Code = rc;
  f.CurlText = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.OsErrno);
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &f.VerifyResult);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // libcurl checks the host name itself, after OpenSSL accepted the chain.
    bool hostMismatch = f.CurlText.find("target host name") != std::string::npos;
    f.VerifyReason = hostMismatch || f.VerifyResult == 0 ? hostMismatchReason(t.peer, hostName(host))
                                                         : verifyFailureReason(f.VerifyResult);
  }
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0' && port != 0) {
    std::string addr(ip);
    f.DialAddress = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                    std::to_string(port);
  } else {
    f.DialAddress = dial.host + ":" + dial.port;
  }
  f.LookupHost = rc == CURLE_COULDNT_RESOLVE_PROXY || dial.viaProxy ? dial.host : hostName(host);
  f.ViaProxy = dial.viaProxy;
  // libcurl words the deadline passing after connecting "Operation timed out ..."; during
  // the connect it cannot be told from a connect time-out except by the clock.
  f.OverallTimeoutPassed =
      overallPassed || (rc == CURLE_OPERATION_TIMEDOUT && f.CurlText.starts_with("Operation timed out"));
  f.StallSeconds = stallSeconds();
  // libcurl reports a refused CONNECT tunnel as a connect failure without an OS error.
  if (rc == CURLE_COULDNT_CONNECT && f.OsErrno == 0) f.Code = CURLE_RECV_ERROR;
  return f;
}

// Whether a header survives a redirect to dest: only to the same host or its subdomains.
bool sameSite(const std::string& initialHost, const std::string& destHost) {
  std::string a = lowerAscii(hostName(initialHost));
  std::string b = lowerAscii(hostName(destHost));
  return a == b || (b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 &&
                    b[b.size() - a.size() - 1] == '.');
}

OptInt intValue(const Value& v) {
  if (const int64_t* i = v.As<int64_t>()) return *i;
  if (const NumberText* n = v.As<NumberText>()) {
    Result<int64_t> parsed = n->ToInt64();
    if (parsed.ok()) return *parsed;
  }
  return std::nullopt;
}

}  // namespace

void SetStallTimeoutForTesting(std::optional<std::chrono::seconds> timeout) {
  stallOverrideSeconds = timeout ? timeout->count() : -1;
}

RuntimeObject NewRuntimeObject(const Map& runtime) {
  RuntimeObject r;
  auto text = [&](const char* key) -> OptString {
    auto it = runtime.find(key);
    if (it == runtime.end()) return std::nullopt;
    if (const std::string* s = it->second.As<std::string>()) return *s;
    return std::nullopt;
  };
  auto integer = [&](const char* key) -> OptInt {
    auto it = runtime.find(key);
    return it == runtime.end() ? std::nullopt : intValue(it->second);
  };
  if (auto it = runtime.find("ignoreSSL"); it != runtime.end()) {
    if (const bool* b = it->second.As<bool>()) r.IgnoreSSL = *b;
  }
  r.ReadTimeout = integer("readTimeout");
  r.ConnectTimeout = integer("connectTimeout");
  r.LocalAddr = text("localAddr");
  r.HttpProxy = text("httpProxy");
  r.HttpsProxy = text("httpsProxy");
  r.NoProxy = text("noProxy");
  r.MaxIdleConns = integer("maxIdleConns");
  r.Key = text("key");
  r.Cert = text("cert");
  r.CA = text("ca");
  r.Socks5Proxy = text("socks5Proxy");
  r.Socks5NetWork = text("socks5NetWork");
  return r;
}

Result<HttpTransport> getHttpTransport(const Request& request, const RuntimeObject& runtime,
                                       const EnvSnapshot& env) {
  std::string protocol = lowerAscii(request.Protocol.value_or("http"));
  std::string host = request.Domain.value_or("");
  HttpTransport tr;
  Result<std::optional<ProxySetting>> proxy = getHttpProxy(protocol, host, runtime, env);
  if (!proxy.ok()) return proxy.error();
  tr.Proxy = *proxy;
  if (runtime.Socks5Proxy && !runtime.Socks5Proxy->empty()) {
    Result<ProxySetting> socks = parseProxyUrl(*runtime.Socks5Proxy);
    if (!socks.ok()) return socks.error();
    socks->Scheme = "socks5h";
    socks->Url = "socks5h://" + socks->Host + ":" + std::to_string(socks->Port);
    tr.Socks5 = std::move(socks).value();
  }
  auto nonEmpty = [](const OptString& s) { return s && !s->empty(); };
  if (nonEmpty(env.SSL_CERT_FILE)) tr.CaFile = env.SSL_CERT_FILE;
  if (nonEmpty(env.SSL_CERT_DIR)) tr.CaDir = env.SSL_CERT_DIR;
  if (protocol == "https") {
    if (runtime.IgnoreSSL.value_or(false)) {
      tr.VerifyPeer = false;
    } else {
      if (nonEmpty(runtime.Key) && nonEmpty(runtime.Cert)) {
        if (Status s = checkClientPair(*runtime.Cert, *runtime.Key); !s.ok()) return s.error();
        tr.ClientCertPem = runtime.Cert;
        tr.ClientKeyPem = runtime.Key;
      }
      if (nonEmpty(runtime.CA)) {
        Result<std::string> roots = loadRootCertificates(*runtime.CA);
        if (!roots.ok()) return roots.error();
        tr.RootsPem = std::move(roots).value();
      }
    }
  }
  tr.ConnectTimeoutSeconds = runtime.ConnectTimeout.value_or(0);
  tr.ReadTimeoutMs = runtime.ReadTimeout.value_or(0);
  tr.LocalAddr = runtime.LocalAddr;
  if (runtime.MaxIdleConns.value_or(0) > 0) tr.MaxIdle = static_cast<size_t>(*runtime.MaxIdleConns);
  return tr;
}

Result<Response> DoRequest(Request& request, const Map& runtime) {
  globalInit();
  RuntimeObject rt = NewRuntimeObject(runtime);
  std::string method = request.Method.value_or("GET");
  std::string protocol = lowerAscii(request.Protocol.value_or("http"));
  std::string host;
  if (auto it = request.Headers.find("host"); it != request.Headers.end() && it->second) {
    host = *it->second;
  }
  if (request.Port) host += ":" + std::to_string(*request.Port);
  request.Domain = host;
  std::string url = buildUrl(protocol, host, request.Pathname.value_or(""), request.Query);
  debugLog("> %s %s", {method, url});

  if (!isHttpToken(method)) return Error("invalid method \"" + method + "\"");
  if (host.empty()) return exchangeError(method, url, "no Host in request URL");
  Result<UrlParts> parts = splitUrl(url);
  if (!parts.ok()) return parts.error();
  for (const auto& [name, value] : request.Headers) {
    if (!value) continue;
    if (auto problem = checkHeader(name, *value)) return exchangeError(method, url, *problem);
  }

  std::shared_ptr<PooledClient> pooled = pooledClientFor(getClientTag(rt, host));
  {
    std::lock_guard<std::mutex> lock(pooled->mutex);
    if (!pooled->ifInit) {
      Result<HttpTransport> tr = getHttpTransport(request, rt, ReadEnvSnapshot());
      if (!tr.ok()) return tr.error();
      pooled->transport = std::move(tr).value();
      pooled->ifInit = true;
    }
  }
  // Fixed once ifInit is set, so it is read without the lock from here on.
  const HttpTransport& tr = pooled->transport;

  for (const auto& [name, value] : request.Headers) {
    if (!value || name == "content-length") continue;
    debugLog("> %s: %s", {name, traceHeaderValue(name, *value)});
  }

  std::optional<Clock::time_point> deadline;
  if (tr.ReadTimeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(tr.ReadTimeoutMs);

  HandleLease lease(*pooled);
  if (lease.get() == nullptr) return exchangeError(method, url, "out of memory");

  StringMap headers = request.Headers;
  std::optional<std::string> body = request.Body;
  Hop hop{method, url, host, &headers, &body};
  UrlParts hopUrl = *parts;

  // Failures name the method the caller asked for, whatever a redirect turned it into,
  // and the URL of the hop that failed.
  for (int redirects = 0;; ++redirects) {
    DialTarget dial = dialTarget(tr, hopUrl);
    auto timedOut = [&] { return deadline && Clock::now() >= *deadline; };
    long timeoutMs = 0;
    if (deadline) {
      // Rounded up, so libcurl never gives up before the deadline this code checks against.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        TransferFailure f{.Code = CURLE_OPERATION_TIMEDOUT, .OverallTimeoutPassed = true};
        return exchangeError(method, hop.url, describeFailure(f));
      }
      timeoutMs = static_cast<long>(left.count());
    }
    if (tr.ConnectTimeoutSeconds < 0) {
      TransferFailure f{.Code = CURLE_OPERATION_TIMEDOUT,
                        .DialAddress = dial.host + ":" + dial.port,
                        .ViaProxy = dial.viaProxy};
      return exchangeError(method, hop.url, describeFailure(f));
    }

    Transfer t;
    CURLcode rc = perform(lease.get(), tr, hop, timeoutMs, t);
    if (rc != CURLE_OK && !t.headersDone) {
      TransferFailure f = gatherFailure(lease.get(), rc, t, dial, hop.host, timedOut());
      return exchangeError(method, hop.url, describeFailure(f));
    }

    const std::string* location = t.header("location");
    bool redirect = rc == CURLE_OK && location != nullptr &&
                    (t.status == 301 || t.status == 302 || t.status == 303 ||
                     t.status == 307 || t.status == 308);
    if (redirect) {
      char* next = nullptr;
      curl_easy_getinfo(lease.get(), CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr) {
        std::string nextUrl(next);
        std::string nextMethod = hop.method;
        if (t.status != 307 && t.status != 308) {
          if (nextMethod != "GET" && nextMethod != "HEAD") nextMethod = "GET";
          body.reset();
        }
        if (redirects == kMaxRedirects) {
          return exchangeError(method, nextUrl,
                               "stopped after " + std::to_string(kMaxRedirects) + " redirects");
        }
        Result<UrlParts> nextParts = splitUrl(nextUrl);
        if (!nextParts.ok()) return exchangeError(method, nextUrl, nextParts.error().Text());
        std::string nextHost = nextParts->Host + (nextParts->Port ? ":" + *nextParts->Port : "");
        if (!sameSite(host, nextHost)) {
          for (auto it = headers.begin(); it != headers.end();) {
            bool sensitive = iequals(it->first, "authorization") ||
                             iequals(it->first, "www-authenticate") ||
                             iequals(it->first, "cookie") || iequals(it->first, "cookie2");
            it = sensitive ? headers.erase(it) : std::next(it);
          }
        }
        hop.method = nextMethod;
        hop.url = nextUrl;
        hop.host = nextHost;
        hopUrl = *nextParts;
        continue;
      }
    }

    Response response;
    response.StatusCode = t.status;
    if (t.gzip) {
      std::erase_if(t.headers, [](const auto& h) {
        return iequals(h.first, "content-encoding") || iequals(h.first, "content-length");
      });
    }
    debugLog("< HTTP/1.1 %s", {t.statusText});
    std::vector<std::pair<std::string, std::string>> grouped;  // name as delivered, values
    for (const auto& [name, value] : t.headers) {
      std::string key = lowerAscii(name);
      if (!response.Headers.count(key)) {
        response.Headers[key] = value;
        grouped.emplace_back(name, value);
      } else {
        for (auto& g : grouped) {
          if (iequals(g.first, key)) g.second += value;
        }
      }
    }
    for (const auto& [name, values] : grouped) debugLog("< %s: %s", {name, values});

    Result<std::string> content = std::move(t.body);
    if (rc != CURLE_OK || !t.gzipError.empty()) {
      std::string cause;
      if (t.tooLarge) {
        cause = "response body exceeds " + std::to_string(kMaxResponseBodyBytes >> 20) + " MiB";
      } else if (!t.gzipError.empty()) {
        cause = t.gzipError;
      } else if (rc == CURLE_OPERATION_TIMEDOUT && deadline) {
        // With a deadline libcurl runs no stall check, so a time-out in the body is the
        // deadline's, even when libcurl's clock ran a hair ahead of ours.
        cause = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
      } else {
        cause = describeFailure(gatherFailure(lease.get(), rc, t, dial, hop.host, false));
      }
      content = Error(cause);
    }
    response.Body = std::make_shared<BufferedBody>(std::move(content));
    return response;
  }
}

}  // namespace tg::transport
