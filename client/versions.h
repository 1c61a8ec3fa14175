// The versions of the libraries the client layer runs on, for --version and bug reports.
//
//   std::cout << LibraryVersions();   // "libcurl 7.88.1 (OpenSSL/3.0.17)\nOpenSSL 3.0.17 ...\n..."
#pragma once

#include <string>

namespace tg::client {

// One line each for libcurl (with the TLS library it was built against), OpenSSL, zlib,
// c-ares where libcurl resolves with it, and expat, as loaded at run time rather than as
// compiled against; then what libcurl can do and the kind of build.
std::string LibraryVersions();

}  // namespace tg::client
