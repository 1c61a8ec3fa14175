// Digests, MACs and signatures for the request signer, over OpenSSL. The only client
// file that sees OpenSSL is crypto.cpp; everything here works on byte strings.
//
//   std::string d = crypto::Digest(crypto::DigestKind::kSha256, canonicalRequest);
//   std::string hex = crypto::HexEncode(crypto::Hmac(crypto::DigestKind::kSha256, key, d));
#pragma once

#include <string>
#include <string_view>

namespace tg::client::crypto {

enum class DigestKind { kSha256, kSm3, kMd5 };

// Raw digest bytes of data.
std::string Digest(DigestKind kind, std::string_view data);

// Raw HMAC bytes; an empty key is a valid key.
std::string Hmac(DigestKind kind, std::string_view key, std::string_view data);

// RSASSA-PKCS1-v1_5 with SHA-256 over data, using the first PEM block of pem read as a
// PKCS #8 RSA private key. Empty when no such key can be read.
std::string RsaSha256Sign(std::string_view pem, std::string_view data);

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(std::string_view bytes);

}  // namespace tg::client::crypto
