#include "tls/certificates.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls/pem.h"
#include "tls/ssl_error.h"

namespace pellaquin {

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert) return Fail(SslError("x509: malformed certificate"));
  // OpenSSL 3.0 decodes a certificate's extensions on first use and caches
  // them in the certificate, and some verification paths read that cache
  // without its lock. Pools and chains are shared by every engine thread,
  // so the cache is filled here, before any thread can see the certificate.
  // A certificate with invalid extensions still parses (verification
  // rejects it later), and the error queue stays as it was.
  ERR_set_mark();
  (void)X509_check_purpose(cert.get(), -1, 0);
  ERR_pop_to_mark();
  return cert;
}

std::vector<X509Ptr> PoolCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  while (auto block = DecodePem(pem)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    if (auto cert = ParseCertificate(block->Bytes)) certs.push_back(std::move(*cert));
  }
  return certs;
}

}  // namespace pellaquin
