#include "client/versions.h"

#include <openssl/crypto.h>

#include "client/transport/versions.h"

namespace tg::client {

std::string LibraryVersions() {
  // libcurl is asked through the transport, the only part of the client that speaks to it.
  std::string text = transport::CurlVersion();
  text += "\n";
  text += OpenSSL_version(OPENSSL_VERSION);
  text += "\n";
  return text;
}

}  // namespace tg::client
