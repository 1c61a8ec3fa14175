// The environment variables the exchange consults, read in one go, so a pooled client's
// settings come from one consistent reading and tests can pass their own.
//
//   EnvSnapshot env = ReadEnvSnapshot();
//   if (env.SSL_CERT_FILE) ...
#pragma once

#include "common/value.h"

namespace tg::transport {

struct EnvSnapshot {
  OptString HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY, no_proxy;
  OptString SSL_CERT_FILE, SSL_CERT_DIR;
};
EnvSnapshot ReadEnvSnapshot();

}  // namespace tg::transport
