#pragma once

#include <functional>

#include "config/records.h"

namespace pellaquin {

// Calls `visit` on every certificate-and-key pair of every tunnel, the
// listening side's before the connecting side's.
void ForEachKeyPair(Config& config, const std::function<void(CertKeyPair&)>& visit);

// Overwrites every key text, pass phrase and ticket key of the
// configuration (or of one tunnel), then empties them, once nothing needs
// them any more (the TLS contexts keep what they need). Certificates are
// public and stay.
void WipeSecrets(Config& config);
void WipeSecrets(Tunnel& tunnel);

}  // namespace pellaquin
