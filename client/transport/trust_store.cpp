/*
 * Finds the system's trusted roots under an optional root prefix. The hashed directory wins when
 * it holds at least one hashed name; otherwise the first readable bundle, in kRootBundles order,
 * is used. When neither is found, the error lists every path tried.
 */
#include "client/transport/trust_store.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tg::transport {
namespace {

namespace fs = std::filesystem;

// OpenSSL's names for roots looked up by hash: 8 lower-case hex digits, '.', a number.
bool isHashedName(const std::string& name) {
  // "5ed36f99.0" passes: eight lower-case hex digits, a dot, then one or more digits; upper-case
  // hex or "5ed36f99.r0" fail.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                          : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holdsHashedNames(const std::string& dir) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and counts as holding no hashed names instead of
  // throwing.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (isHashedName(it->path().filename().string())) return true;
  }
  return false;
}

bool isReadableFile(const std::string& path) {
  std::error_code ec;
  // The path must be a regular file this process can read; a directory at a bundle path is passed
  // over.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

Error noRootsError(const std::string& root) {
  std::string text = "no trusted root certificates found: SSL_CERT_FILE and SSL_CERT_DIR are "
                     "unset, " + root + std::string(kHashedRootsDir) +
                     " holds no hashed certificate names, and none of these CA bundles exists: ";
  for (size_t i = 0; i < kRootBundles.size(); ++i) {
    if (i > 0) text += ", ";
    text += root + std::string(kRootBundles[i]);
  }
  text += "; install the system's CA certificates package (ca-certificates) or set "
          "SSL_CERT_FILE to a CA bundle";
  return Error(text);
}

}  // namespace

Result<SystemRoots> FindSystemRoots(const std::string& root) {
  const std::string dir = root + std::string(kHashedRootsDir);
  if (holdsHashedNames(dir)) return SystemRoots{.Dir = dir};
  for (std::string_view bundle : kRootBundles) {
    std::string path = root + std::string(bundle);
    if (isReadableFile(path)) return SystemRoots{.File = path};
  }
  return noRootsError(root);
}

}  // namespace tg::transport
