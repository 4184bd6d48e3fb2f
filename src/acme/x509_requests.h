#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// The certificate signing request of a finalization, in DER: the first name
// is the subject, every name a DNS subject alternative name.
Result<std::string> CsrDer(const std::vector<std::string>& names, EVP_PKEY* key);

// The certificate that answers a TLS-ALPN-01 challenge for `name`
// (RFC 8737): self-signed for the name, with the critical acmeIdentifier
// extension holding the SHA-256 digest of the key authorization. PEM: the
// certificate, then its new key.
Result<std::string> ChallengeCertificatePem(const std::string& name, const std::string& keyAuthorization);

}  // namespace pellaquin
