/*
 * Reads the loosely typed runtime map into a RuntimeObject, then resolves it, with the environment
 * snapshot, into the HttpTransport a pooled client keeps. getHttpTransport chooses the proxy, the
 * optional SOCKS5 hop, the CA locations, the client certificate pair and the trusted roots. It
 * falls back to the system roots only when a verified TLS peer has none yet. Any failure returns
 * an error before a transport is produced.
 */
#include "client/transport/settings.h"

#include <string>
#include <utility>

#include "client/transport/tls_internal.h"
#include "client/transport/trust_store.h"
#include "common/text.h"

namespace tg::transport {
namespace {

OptInt intValue(const Value& v) {
  if (const int64_t* i = v.As<int64_t>()) return *i;
  // A number held as text counts only if it parses as an int64; otherwise it reads as unset, like
  // any other type.
  if (const NumberText* n = v.As<NumberText>()) {
    Result<int64_t> parsed = n->ToInt64();
    if (parsed.ok()) return *parsed;
  }
  return std::nullopt;
}

// Whether a peer will be verified against the system's roots, which neither the environment
// nor the CA setting has placed: the target's over https, or an https proxy's.
bool needsSystemRoots(const std::string& protocol, const HttpTransport& tr) {
  // Roots from the CA setting or either environment location already decide trust, and a peer that
  // is not verified needs none.
  if (!tr.VerifyPeer || tr.RootsPem || tr.CaFile || tr.CaDir) return false;
  return protocol == "https" || (tr.Proxy && tr.Proxy->Scheme == "https");
}

}  // namespace

RuntimeObject NewRuntimeObject(const Map& runtime) {
  RuntimeObject r;
  auto text = [&](const char* key) -> OptString {
    auto it = runtime.find(key);
    if (it == runtime.end()) return std::nullopt;
    // A key holding a non-string value reads as unset rather than failing.
    if (const std::string* s = it->second.As<std::string>()) return *s;
    return std::nullopt;
  };
  auto integer = [&](const char* key) -> OptInt {
    auto it = runtime.find(key);
    return it == runtime.end() ? std::nullopt : intValue(it->second);
  };
  if (auto it = runtime.find("ignoreSSL"); it != runtime.end()) {
    // Only a real bool sets IgnoreSSL; a string such as "true" leaves it unset.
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
  // The protocol is compared in lower case from here on, so "HTTPS" selects the https proxy and
  // the TLS settings.
  std::string protocol = ToLowerAscii(request.Protocol.value_or("http"));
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
    // With verification off, the client certificate and CA settings are never read.
    if (runtime.IgnoreSSL.value_or(false)) {
      tr.VerifyPeer = false;
    } else {
      // Both key and cert are needed, and one alone is ignored. The pair is checked before either
      // is kept.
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
  // This runs after the https branch, so a loaded CA setting suppresses the system search. A plain
  // http target through an https proxy still gets the system roots.
  if (needsSystemRoots(protocol, tr)) {
    Result<SystemRoots> found = FindSystemRoots();
    if (!found.ok()) return found.error();
    tr.CaFile = found->File;
    tr.CaDir = found->Dir;
    tr.RootsFound = true;
  }
  tr.ConnectTimeoutSeconds = runtime.ConnectTimeout.value_or(0);
  // ReadTimeout is taken as milliseconds, while ConnectTimeout is taken as seconds.
  tr.ReadTimeoutMs = runtime.ReadTimeout.value_or(0);
  tr.LocalAddr = runtime.LocalAddr;
  // A zero, negative or absent maxIdleConns keeps the default of 2.
  if (runtime.MaxIdleConns.value_or(0) > 0) tr.MaxIdle = static_cast<size_t>(*runtime.MaxIdleConns);
  return tr;
}

}  // namespace tg::transport
