/*
 * Reports the linked libcurl as text: its version and TLS library, the zlib and c-ares it uses,
 * its protocols and its features. All of these come from the version data libcurl gives at run
 * time, plus a build kind fixed at compile time.
 */
#include "client/transport/versions.h"

#include <curl/curl.h>

namespace tg::transport {

namespace {

const curl_version_info_data* info() { return curl_version_info(CURLVERSION_NOW); }

std::string joined(const char* const* names) {
  std::string text;
  // Joins a null-terminated array of names with single spaces; a null array gives "".
  for (; names != nullptr && *names != nullptr; ++names) {
    if (!text.empty()) text += " ";
    text += *names;
  }
  return text;
}

}  // namespace

std::string CurlVersion() {
  const curl_version_info_data* curl = info();
  std::string text = "libcurl ";
  // A missing version string prints as "(unknown)".
  text += curl != nullptr && curl->version != nullptr ? curl->version : "(unknown)";
  if (curl != nullptr && curl->ssl_version != nullptr) {
    text += " (";
    text += curl->ssl_version;
    text += ")";
  }
  return text;
}

std::string CurlLibraries() {
  const curl_version_info_data* curl = info();
  if (curl == nullptr) return "";
  std::string text;
  // Each library gets a line ending in "\n", and missing ones are left out, so with neither the
  // text is "".
  if (curl->libz_version != nullptr) text += std::string("zlib ") + curl->libz_version + "\n";
  if (curl->ares != nullptr) text += std::string("c-ares ") + curl->ares + "\n";
  return text;
}

std::string CurlBuild() {
  const curl_version_info_data* curl = info();
  std::string text;
  if (curl != nullptr) {
    text += "libcurl protocols: " + joined(curl->protocols) + "\n";
    // feature_names came with libcurl 7.87; an older one loaded at run time leaves it unset.
    if (curl->age >= CURLVERSION_ELEVENTH) {
      text += "libcurl features: " + joined(curl->feature_names) + "\n";
    }
  }
#ifdef TG_PORTABLE_BUILD
  text += "libcurl source: Debian curl " TG_CURL_SOURCE_VERSION "\n";
  text += "libcurl configured with: " TG_CURL_CONFIGURE_OPTIONS "\n";
  text += "build: portable/static\n";
#else
  text += "build: dynamic\n";
#endif
  return text;
}

}  // namespace tg::transport
