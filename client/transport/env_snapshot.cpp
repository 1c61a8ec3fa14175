/*
 * Reads the proxy and certificate-location environment variables into one EnvSnapshot at a single
 * moment.
 */
#include "client/transport/env_snapshot.h"

#include <cstdlib>
#include <string>

namespace tg::transport {
namespace {

OptString envValue(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable stays nullopt, while one set to an empty value becomes an empty string, so
  // callers can tell the two apart.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

EnvSnapshot ReadEnvSnapshot() {
  EnvSnapshot env;
  // Upper- and lower-case spellings are stored separately; this function does not choose between
  // them.
  env.HTTPS_PROXY = envValue("HTTPS_PROXY");
  env.https_proxy = envValue("https_proxy");
  env.HTTP_PROXY = envValue("HTTP_PROXY");
  env.http_proxy = envValue("http_proxy");
  env.NO_PROXY = envValue("NO_PROXY");
  env.no_proxy = envValue("no_proxy");
  env.SSL_CERT_FILE = envValue("SSL_CERT_FILE");
  env.SSL_CERT_DIR = envValue("SSL_CERT_DIR");
  return env;
}

}  // namespace tg::transport
