/*
 * Tests how root certificates for TLS are located. FindSystemRoots takes a root prefix, so each
 * case builds a fake file tree in a temporary directory with populate and checks which single
 * source is picked: the hashed directory under /etc/ssl/certs, else the first known bundle path
 * that is a regular file, else an error naming every path tried. getHttpTransport is checked
 * against the real machine's roots and searches only when the peer is verified and no
 * SSL_CERT_FILE or SSL_CERT_DIR was given.
 */
#include "client/transport/trust_store.h"

#include "client/transport/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tg::transport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDebian = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kRhel = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* kRhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* kSuse = "/etc/ssl/ca-bundle.pem";
constexpr const char* kSuseVar = "/var/lib/ca-certificates/ca-bundle.pem";
constexpr const char* kAlpine = "/etc/ssl/cert.pem";

// Files to create under a fake root; a name ending in '/' is made a directory instead.
void populate(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const fs::path full = root + path;
    if (path.ends_with('/')) {
      fs::create_directories(full);
      continue;
    }
    fs::create_directories(full.parent_path());
    // Only the name and kind of each entry matter to the search, so one PEM begin line is enough
    // content.
    std::ofstream(full) << "-----BEGIN CERTIFICATE-----\n";
  }
}

TEST(FindSystemRoots, HashedDirectoryElseFirstBundleThatIsAFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string file;  // expected, under the root; empty: expect the hashed directory
  };
  // A hashed name is eight lower-case hex digits, a dot and a digit; upper case, a .pem ending,
  // seven digits or a trailing letter make it an ordinary file, so the search falls through to the
  // bundles.
  const std::vector<Case> cases = {
      {"debian: hashed names beside the bundle", {kDebian, "/etc/ssl/certs/5ad8a5d6.0"}, ""},
      {"a second hashed name of one subject", {"/etc/ssl/certs/0b1b94ef.1"}, ""},
      {"debian bundle without hashed names", {kDebian, kAlpine}, kDebian},
      {"rhel: /etc/ssl/certs holds only the bundle's name",
       {"/etc/ssl/certs/ca-bundle.crt", kRhel, kRhelExtracted}, kRhel},
      {"rhel, extracted bundle only", {kRhelExtracted, kSuse}, kRhelExtracted},
      {"suse", {kSuse, kAlpine}, kSuse},
      {"suse, /var/lib only", {kSuseVar, kAlpine}, kSuseVar},
      {"alpine", {kAlpine}, kAlpine},
      {"names that only look hashed",
       {"/etc/ssl/certs/5AD8A5D6.0", "/etc/ssl/certs/5ad8a5d6.pem", "/etc/ssl/certs/5ad8a5d.0",
        "/etc/ssl/certs/5ad8a5d6.0x", kAlpine},
       kAlpine},
      {"a bundle's path that is a directory is passed over",
       {std::string(kRhel) + "/", kAlpine}, kAlpine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    populate(dir.path, c.files);
    Result<SystemRoots> found = FindSystemRoots(dir.path);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    if (c.file.empty()) {
      EXPECT_EQ(found->Dir, dir.path + "/etc/ssl/certs");
      EXPECT_EQ(found->File, std::nullopt);
    } else {
      EXPECT_EQ(found->File, dir.path + c.file);
      EXPECT_EQ(found->Dir, std::nullopt);
    }
  }
}

TEST(FindSystemRoots, NoneFoundNamesEveryPathTriedAndWhatToDo) {
  test_support::TempDir dir;
  // A file that is not a hashed name, and a bundle's parent directory that exists without the
  // bundle, still count as nothing found.
  populate(dir.path, {"/etc/ssl/certs/README", "/etc/pki/tls/certs/"});
  Result<SystemRoots> found = FindSystemRoots(dir.path);
  ASSERT_FALSE(found.ok());
  const std::string r = dir.path;
  // The message lists the six bundle paths in search order, each under the fake root, and ends
  // with what the user can do.
  EXPECT_EQ(found.error().Text(),
            "no trusted root certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset, " + r +
                "/etc/ssl/certs holds no hashed certificate names, and none of these CA "
                "bundles exists: " +
                r + kDebian + ", " + r + kRhel + ", " + r + kRhelExtracted + ", " + r + kSuse +
                ", " + r + kSuseVar + ", " + r + kAlpine +
                "; install the system's CA certificates package (ca-certificates) or set "
                "SSL_CERT_FILE to a CA bundle");
}

// The search is made only for a peer that is verified and whose roots nothing else placed:
// a plain-http call (a webhook, say) must work on a machine without any trust store.
TEST(GetHttpTransport, SearchesTheSystemRootsOnlyForAVerifiedPeerNothingElsePlaced) {
  struct Case {
    const char* name;
    const char* protocol;
    RuntimeObject runtime;
    EnvSnapshot env;
    bool searched;
    OptString file, dir;  // expected when not searched
  };
  // An https proxy needs verification even for a plain http target and an http proxy does not;
  // IgnoreSSL and either environment variable each skip the search.
  const std::vector<Case> cases = {
      {"https", "https", {}, {}, true},
      {"http through an https proxy", "http", {.HttpProxy = "https://proxy.test:3128"}, {}, true},
      {"plain http", "http", {}, {}, false},
      {"http through an http proxy", "http", {.HttpProxy = "http://proxy.test:3128"}, {}, false},
      {"peer not verified", "https", {.IgnoreSSL = true}, {}, false},
      {"SSL_CERT_FILE", "https", {}, {.SSL_CERT_FILE = "/roots.pem"}, false, "/roots.pem"},
      {"SSL_CERT_DIR", "https", {}, {.SSL_CERT_DIR = "/roots"}, false, std::nullopt, "/roots"},
      {"empty SSL_CERT_FILE counts as unset", "https", {}, {.SSL_CERT_FILE = ""}, true},
  };
  // The expected roots come from the machine running the test, so the cases hold whether or not it
  // has a trust store.
  const Result<SystemRoots> system = FindSystemRoots();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{.Protocol = c.protocol, .Domain = "swas.cn-hongkong.aliyuncs.com"};
    Result<HttpTransport> tr = getHttpTransport(request, c.runtime, c.env);
    // When the machine has no roots, a transport that must search fails with exactly
    // FindSystemRoots' error, and the case ends there.
    if (c.searched && !system.ok()) {
      ASSERT_FALSE(tr.ok());
      EXPECT_EQ(tr.error().Text(), system.error().Text());
      continue;
    }
    ASSERT_TRUE(tr.ok()) << tr.error().Text();
    EXPECT_EQ(tr->RootsFound, c.searched);
    EXPECT_EQ(tr->CaFile, c.searched ? system->File : c.file);
    EXPECT_EQ(tr->CaDir, c.searched ? system->Dir : c.dir);
  }
}

}  // namespace
}  // namespace tg::transport
