/*
 * Handles the OpenSSL side of transport TLS: it parses PEM root bundles and client key pairs
 * before any connection, words verification results, and records the peer's leaf names.
 * capturePeerNames installs sslContextCallback on a libcurl handle. For each new TLS context, that
 * callback stores the PeerNames pointer in an ex_data slot and adds verifyCallback, which reads
 * the leaf certificate's names into that struct. The PeerNames object must outlive the transfer,
 * and verification outcomes themselves are left unchanged.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "client/transport/tls_internal.h"
#include "common/openssl_handles.h"

namespace tg::transport {
namespace {

using namespace ossl;

// Never prompt on a terminal for a pass phrase: an encrypted key is simply unreadable.
int noPassphrase(char*, int, int, void*) { return -1; }

// A read-only memory BIO over the string's bytes, so the string must outlive it; null when
// allocation fails.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Takes the most recent queued error and then empties the queue, so a later failure does not
// report a stale reason.
std::string lastOpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

int peerNamesIndex() {
  // The slot is allocated once per process, on first use, and shared by every context.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

void readNames(X509* cert, PeerNames* names) {
  *names = PeerNames{};
  names->Captured = true;
  // Records whether the extension exists at all, separately from whether it decodes below.
  names->HasSanExtension = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  GeneralNamesPtr sans(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans.get(), i);
    if (name->type == GEN_DNS) {
      names->DnsNames.push_back(asn1Text(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      // A 4-byte address is taken as IPv4 and any other length as IPv6; anything inet_ntop rejects
      // is dropped.
      int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
        names->IpAddresses.push_back(text);
      }
    }
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  // Only the first common-name entry is kept.
  int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) names->CommonName = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
}

int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  // Depth 0 is the leaf; the callback runs for each certificate of the chain, and only the leaf's
  // names are wanted.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* names = ssl != nullptr ? static_cast<PeerNames*>(
                                       SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), peerNamesIndex()))
                                 : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (names != nullptr && cert != nullptr) readNames(cert, names);
  }
  // Returning the pre-verification result unchanged means the callback only observes and never
  // accepts or rejects a certificate.
  return preverifyOk;
}

CURLcode sslContextCallback(CURL*, void* sslCtx, void* userData) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // userData is the PeerNames pointer passed through CURLOPT_SSL_CTX_DATA.
  SSL_CTX_set_ex_data(ctx, peerNamesIndex(), userData);
  // Keeps the verify mode libcurl chose and only adds the callback.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verifyCallback);
  return CURLE_OK;
}

}  // namespace

Result<std::string> loadRootCertificates(const std::string& pem) {
  BioPtr in = memoryBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return Error("out of memory");
  int count = 0;
  // Blocks that are not certificates, or do not parse, are skipped like any unreadable one.
  while (BIO_ctrl_pending(in.get()) > 0) {
    size_t before = BIO_ctrl_pending(in.get());
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr));
    if (cert) {
      if (PEM_write_bio_X509(out.get(), cert.get()) == 1) ++count;
    } else if (BIO_ctrl_pending(in.get()) == before) {
      break;
    }
  }
  // Failed reads, including the last one at the end of the data, leave errors queued; clearing
  // them keeps them out of a later lastOpenSslReason.
  ERR_clear_error();
  if (count == 0) return Error("Failed to parse root certificate");
  char* data = nullptr;
  // out holds each accepted certificate re-encoded as PEM, one after another.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Status checkClientPair(const std::string& certPem, const std::string& keyPem) {
  BioPtr certIn = memoryBio(certPem);
  BioPtr keyIn = memoryBio(keyPem);
  if (!certIn || !keyIn) return Error("out of memory");
  // The certificate is read before the key, so the message names whichever one fails first; the
  // pair check runs only when both parse.
  X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr));
  if (!cert) return Error("tls: cannot read client certificate: " + lastOpenSslReason());
  PkeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
  if (!key) return Error("tls: cannot read client private key: " + lastOpenSslReason());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error("tls: client certificate and private key do not match: " + lastOpenSslReason());
  }
  return Status::Ok();
}

std::string verifyFailureReason(long verifyResult) {
  // Chain errors that mean the issuer is not trusted share one wording, and both validity-period
  // errors share another; any other code gets OpenSSL's own text after "x509: ".
  switch (verifyResult) {
    case X509_V_OK:
      return "";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(verifyResult);
  }
}

void capturePeerNames(void* curl, PeerNames* names) {
  // The callback runs as each TLS context is created, and names is stored as its data.
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SSL_CTX_DATA, names);
}

}  // namespace tg::transport
