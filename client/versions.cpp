#include "client/versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace tg::client {

std::string LibraryVersions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = "libcurl ";
  text += curl != nullptr && curl->version != nullptr ? curl->version : "(unknown)";
  if (curl != nullptr && curl->ssl_version != nullptr) {
    text += " (";
    text += curl->ssl_version;
    text += ")";
  }
  text += "\n";
  text += OpenSSL_version(OPENSSL_VERSION);
  text += "\n";
  return text;
}

}  // namespace tg::client
