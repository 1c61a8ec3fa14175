// TLS material checked with OpenSSL before any connection is made, and the capture of
// the peer certificate's names for readable verification errors.
//
//   Result<std::string> roots = loadRootCertificates(runtime.CA.value());
#pragma once

#include <string>

#include "client/transport/failure.h"
#include "common/result.h"

namespace tg::transport {

// The readable certificates of a PEM text, re-encoded as PEM; "Failed to parse root
// certificate" when there is none.
Result<std::string> loadRootCertificates(const std::string& pem);

// Fails with OpenSSL's message when the certificate, the key, or the pair is unusable.
Status checkClientPair(const std::string& certPem, const std::string& keyPem);

// Short x509 wording of an OpenSSL verification result; empty for success.
std::string verifyFailureReason(long verifyResult);

// Makes the easy handle record the leaf certificate's names into *names on every new TLS
// connection. `curl` is a CURL*.
void capturePeerNames(void* curl, PeerNames* names);

}  // namespace tg::transport
