#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// One DER-encoded X.509 certificate.
Result<X509Ptr> ParseCertificate(std::string_view der);

// The certificates a pool takes from a PEM text: every CERTIFICATE block
// without headers whose contents parse, in order; other blocks are skipped.
std::vector<X509Ptr> PoolCertificates(std::string_view pem);

}  // namespace pellaquin
