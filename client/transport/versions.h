// The libcurl the exchange runs on, as loaded at run time, for --version and bug reports.
//
//   CurlVersion()        // "libcurl 7.88.1 (OpenSSL/3.0.17)"
//   CurlLibraries()      // "zlib 1.2.13\nc-ares 1.18.1\n"
//   CurlBuild()          // "libcurl protocols: http https ...\n...build: dynamic\n"
#pragma once

#include <string>

namespace tg::transport {

// libcurl's version and, in brackets, the TLS library it was built against.
std::string CurlVersion();

// One line each for the libraries libcurl itself runs on: zlib, and c-ares when it resolves
// names with it.
std::string CurlLibraries();

// What this libcurl can do (protocols, features), where a portable build's libcurl came
// from and how it was configured, and the kind of build: "dynamic" or "portable/static".
std::string CurlBuild();

}  // namespace tg::transport
