#include "client/crypto.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/openssl_handles.h"
#include "common/text.h"

namespace tg::client::crypto {
namespace {

struct OpensslFree { void operator()(void* p) const noexcept { OPENSSL_free(p); } };

using namespace ossl;

// Fetching an algorithm takes a lock and a lookup in OpenSSL's method store, so every
// algorithm is fetched once per process; signing then only pays for the hashing.
struct Algorithms {
  MdPtr sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  MdPtr sm3{EVP_MD_fetch(nullptr, "SM3", nullptr)};
  MdPtr md5{EVP_MD_fetch(nullptr, "MD5", nullptr)};
  MacPtr hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

const EVP_MD* mdFor(DigestKind kind) {
  const Algorithms& a = algorithms();
  switch (kind) {
    case DigestKind::kSha256: return a.sha256.get();
    case DigestKind::kSm3: return a.sm3.get();
    case DigestKind::kMd5: return a.md5.get();
  }
  return nullptr;
}

// Creating a context and naming its digest costs more than hashing a whole request (locks
// and name lookups in OpenSSL), so each thread keeps one context per algorithm. Every
// call starts it afresh (a new digest, a new HMAC key): nothing of one signature is
// carried into the next.
EVP_MD_CTX* digestContext() {
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx.get();
}

EVP_MAC_CTX* hmacContext(DigestKind kind) {
  thread_local MacCtxPtr contexts[3];
  MacCtxPtr& ctx = contexts[static_cast<int>(kind)];
  if (ctx) return ctx.get();
  const EVP_MD* md = mdFor(kind);
  const EVP_MAC* mac = algorithms().hmac.get();
  if (md == nullptr || mac == nullptr) return nullptr;
  MacCtxPtr fresh(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(mac)));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!fresh || EVP_MAC_CTX_set_params(fresh.get(), params) != 1) return nullptr;
  ctx = std::move(fresh);
  return ctx.get();
}

const unsigned char* bytes(std::string_view s) {
  // OpenSSL treats a null key as "keep the previous key"; an empty key must still be a
  // real pointer.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

constexpr std::string_view kPemHeader = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kPemFooter = "-----END RSA PRIVATE KEY-----";

// Keys are often configured as the bare base64 body, so the PEM armour is added where
// it is missing before the first block is decoded.
std::string completePem(std::string_view secret) {
  std::string pem;
  pem.reserve(secret.size() + kPemHeader.size() + kPemFooter.size() + 2);
  if (!(secret.starts_with(kPemHeader) && secret.size() > kPemHeader.size() &&
        secret[kPemHeader.size()] == '\n')) {
    pem.append(kPemHeader).push_back('\n');
  }
  pem.append(secret);
  if (!(secret.ends_with(kPemFooter) && secret.size() > kPemFooter.size() &&
        secret[secret.size() - kPemFooter.size() - 1] == '\n')) {
    pem.push_back('\n');
    pem.append(kPemFooter);
  }
  return pem;
}

PkeyPtr readPkcs8RsaKey(std::string_view secret) {
  const std::string pem = completePem(secret);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return nullptr;
  std::unique_ptr<char, OpensslFree> nameOwner(name);
  std::unique_ptr<char, OpensslFree> headerOwner(header);
  std::unique_ptr<unsigned char, OpensslFree> dataOwner(data);

  const unsigned char* p = data;
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
  if (!info) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

}  // namespace

std::string Digest(DigestKind kind, std::string_view data) {
  EVP_MD_CTX* ctx = digestContext();
  const EVP_MD* md = mdFor(kind);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &length) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Hmac(DigestKind kind, std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = hmacContext(kind);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, bytes(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &length, sizeof out) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string RsaSha256Sign(std::string_view pem, std::string_view data) {
  PkeyPtr key = readPkcs8RsaKey(pem);
  if (!key) return std::string();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1) {
    return std::string();
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(data), data.size()) != 1) {
    return std::string();
  }
  signature.resize(length);
  return signature;
}

std::string HexEncode(std::string_view bytes) {
  std::string hex(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kLowerHexDigits[b >> 4];
    hex[2 * i + 1] = kLowerHexDigits[b & 0x0F];
  }
  return hex;
}

}  // namespace tg::client::crypto
