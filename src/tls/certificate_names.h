#pragma once

#include <openssl/x509.h>

#include <string>

#include "config/allow_rules.h"

namespace pellaquin {

// The names "allow" rules compare: the subject's common names and
// organizational units (UTF-8), the DNS and URI subject-alternative names.
PeerNames NamesOf(X509* certificate);

// The certificate's URI names joined by ",", for the access log.
std::string UriNamesText(X509* certificate);

}  // namespace pellaquin
