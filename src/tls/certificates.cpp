#include "tls/certificates.h"

#include "tls/pem.h"
#include "tls/ssl_error.h"

namespace pellaquin {

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert) return Fail(SslError("x509: malformed certificate"));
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
