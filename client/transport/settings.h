// The settings of an exchange: the runtime map read into its typed view, and the settings
// a pooled client fixes at its first successful exchange, checked and resolved without
// making a connection.
//
//   RuntimeObject rt = NewRuntimeObject(runtime);
//   Result<HttpTransport> tr = getHttpTransport(request, rt, ReadEnvSnapshot());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/transport/env_snapshot.h"
#include "client/transport/http.h"
#include "client/transport/proxy.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

// Everything a pooled client fixes at its first successful exchange.
struct HttpTransport {
  std::optional<ProxySetting> Proxy;
  std::optional<ProxySetting> Socks5;  // opened first, before any HTTP proxy
  bool VerifyPeer = true;
  OptString RootsPem;  // the only trusted roots, when set
  OptString CaFile;  // system roots moved elsewhere by SSL_CERT_FILE / SSL_CERT_DIR
  OptString CaDir;
  bool RootsFound = false;  // CaFile or CaDir is where the system's roots were found
  OptString ClientCertPem;
  OptString ClientKeyPem;
  int64_t ConnectTimeoutSeconds = 0;  // 0: no limit of our own; negative: fail at once
  int64_t ReadTimeoutMs = 0;  // overall, all redirects included; 0 or less: none
  OptString LocalAddr;
  size_t MaxIdle = 2;  // idle connections kept for the tag's host
};

RuntimeObject NewRuntimeObject(const Map& runtime);

// Checks and resolves the settings of a pooled client; no connection is made.
Result<HttpTransport> getHttpTransport(const Request& request, const RuntimeObject& runtime,
                                       const EnvSnapshot& env);

}  // namespace tg::transport
