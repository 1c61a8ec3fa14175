// The libcurl the exchange runs on, as loaded at run time, for --version and bug reports.
//
//   CurlVersion()   // "libcurl 7.88.1 (OpenSSL/3.0.17)"
#pragma once

#include <string>

namespace tg::transport {

// libcurl's version and, in brackets, the TLS library it was built against.
std::string CurlVersion();

}  // namespace tg::transport
