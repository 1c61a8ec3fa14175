// Where the system's trusted roots live, found at run time so that one binary checks peers
// on every Linux family: the hashed certificate directory where there is one, else the first
// CA bundle of the known distribution paths.
//
//   Result<SystemRoots> roots = FindSystemRoots();      // the real file system
//   Result<SystemRoots> roots = FindSystemRoots(dir);   // a fake one under dir, for tests
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

// The directory OpenSSL looks roots up in by subject hash. Debian, Ubuntu, SUSE and Alpine
// keep one beside their bundle, holding the same roots; RHEL's /etc/ssl/certs holds the
// bundle but no hashed names.
inline constexpr std::string_view kHashedRootsDir = "/etc/ssl/certs";

// The CA bundles, in the order they are tried: Debian/Ubuntu; RHEL, CentOS and Alibaba
// Cloud Linux (two places); SUSE (two); Alpine.
inline constexpr std::array<std::string_view, 6> kRootBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/var/lib/ca-certificates/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Exactly one of the two is set: the hashed directory, or else a bundle.
struct SystemRoots {
  OptString File;
  OptString Dir;
};

// The hashed directory when it holds at least one hashed name (looking roots up there spares
// parsing a whole bundle on every run), else the first bundle that is a readable file. A
// machine with neither gets an error naming every path tried and what to do. Paths are
// looked for under `root` and returned with it.
Result<SystemRoots> FindSystemRoots(const std::string& root = "");

}  // namespace tg::transport
