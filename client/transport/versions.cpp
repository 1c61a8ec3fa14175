#include "client/transport/versions.h"

#include <curl/curl.h>

namespace tg::transport {

std::string CurlVersion() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = "libcurl ";
  text += curl != nullptr && curl->version != nullptr ? curl->version : "(unknown)";
  if (curl != nullptr && curl->ssl_version != nullptr) {
    text += " (";
    text += curl->ssl_version;
    text += ")";
  }
  return text;
}

}  // namespace tg::transport
