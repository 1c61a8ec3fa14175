// Stages of the request signature, exposed for tests. GetAuthorization runs them in this
// order: canonical headers, canonical request (URI, query, headers, payload), string to
// sign, signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/http.h"
#include "common/value.h"

namespace tg::client {

// Percent-encoding over bytes with the RFC 3986 unreserved set, upper-case hex, and "+"
// for a space (the form encoding; the canonical query turns "+" into "%20").
std::string percentEncode(std::string_view value);

std::string getCanonicalQueryString(const StringMap& query);

struct CanonicalHeaders {
  std::string text;                         // "name:v1,v2\n" per signed header
  std::vector<std::string> signedHeaders;   // sorted lower-case names
};
CanonicalHeaders getCanonicalHeaders(const StringMap& headers);

std::string canonicalUri(const OptString& pathname);

// The six lines: method, URI, query, headers block, signed names, payload hash.
std::string canonicalRequest(const transport::Request& request, const CanonicalHeaders& headers,
                             std::string_view hashedPayload);

std::string stringToSign(std::string_view algorithm, std::string_view canonicalRequest);

// Unicode simple lower-casing of every character; bytes that are not valid UTF-8 are kept.
std::string unicodeToLower(std::string_view text);
// Strips characters with the Unicode White_Space property from both ends.
std::string_view trimUnicodeSpace(std::string_view text);

// The text whose MD5 is the nonce: start-thread-now-sequence-random, in decimal.
std::string nonceText(int64_t processStartMs, int64_t threadId, int64_t nowMs, int64_t sequence,
                      int64_t random);
// The number of nonces made so far in this process.
int64_t nonceSequence();
std::string formatTimestamp(int64_t unixSeconds);

}  // namespace tg::client
