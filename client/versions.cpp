#include "client/versions.h"

#include <expat.h>
#include <openssl/crypto.h>

#include <string_view>

#include "client/transport/versions.h"

namespace tg::client {

namespace {

// "expat_2.5.0" -> "expat 2.5.0", in the form of the other lines.
std::string expatVersion() {
  std::string_view text = XML_ExpatVersion();
  constexpr std::string_view kPrefix = "expat_";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return "expat " + std::string(text);
}

}  // namespace

std::string LibraryVersions() {
  // libcurl is asked through the transport, the only part of the client that speaks to it.
  std::string text = transport::CurlVersion();
  text += "\n";
  text += OpenSSL_version(OPENSSL_VERSION);
  text += "\n";
  text += transport::CurlLibraries();
  text += expatVersion() + "\n";
  text += transport::CurlBuild();
  return text;
}

}  // namespace tg::client
