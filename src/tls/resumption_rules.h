#pragma once

#include <openssl/ssl.h>

#include <string>

namespace pellaquin {

// Session tickets that remember the rules their client was admitted under.
// Each ticket carries the listener's lineage (random, kept by the listener
// that replaces it on a reload) and a digest of its rules ("allow", the
// CRL files). A ticket resumes only where
// - it was issued by this listener or an earlier one it replaced, or by a
//   listener elsewhere (ticket keys shared) with the same rules; and
// - the session's certificate passes this listener's rules as they are now
//   (a CRL loaded since may revoke it; changed names may no longer match).
// Any other ticket gets a full handshake, whose checks decide. Installed on
// listeners that ask for client certificates, after the peer check.
void InstallResumptionRules(SSL_CTX* context, const std::string& rulesText);

// Carries the lineage of the listener a reload replaces over to its
// successor, before the successor takes its first handshake.
void KeepLineage(SSL_CTX* successor, const SSL_CTX* replaced);

}  // namespace pellaquin
