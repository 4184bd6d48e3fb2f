#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// A certificate chain with its private key, as SSL_CTX_use_cert_and_key takes them.
struct TlsCertificate {
  std::vector<X509Ptr> Chain;  // the leaf first
  EvpPkeyPtr Key;
};

// Builds a TLS certificate from PEM texts. Only the first PEM block of the
// key text counts; when it is encrypted (legacy "DEK-Info" or PKCS #8) it is
// opened with the pass phrase, and a wrong one fails with kIncorrectPassword.
// The chain is every CERTIFICATE block of the certificate text, in order.
// The key (RSA, ECDSA or Ed25519; PKCS #1, PKCS #8 or SEC 1) must belong to
// the leaf. Error texts never hold key bytes or the pass phrase.
// Hands the certificate (leaf, key and the rest of the chain) to a context
// or to one connection; false when the library refuses it.
bool UseCertificate(SSL_CTX* context, const TlsCertificate& certificate);
bool UseCertificate(SSL* ssl, const TlsCertificate& certificate);

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

}  // namespace pellaquin
