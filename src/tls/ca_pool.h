#pragma once

#include <openssl/ssl.h>

#include <span>
#include <string>
#include <vector>

#include "config/records.h"

namespace pellaquin {

// Makes the certificates of the CA texts the context's trusted roots (and,
// for a server, the names it sends in its certificate request). Returns the
// paths of the CA files whose text held no certificate.
std::vector<std::string> UseCaPool(SSL_CTX* context, std::span<const CertItem> caData, bool server);

}  // namespace pellaquin
