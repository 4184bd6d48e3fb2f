#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Called when a key does not open with the pair's pass phrase: puts another
// one into the pair and returns true, or returns false when there is none
// to try. `keyName` is the key file as the configuration names it.
using PassphraseRetry = std::function<bool(const std::string& keyName, CertKeyPair& pair)>;

// Reads a tunnel's certificate, key and CA files (the connecting side's only
// when it uses TLS), names resolved against `configFile`, proves each
// certificate and key belong together, and stores the texts and resolved
// names in the tunnel. `index` numbers the tunnel in messages. Each file
// must be a regular file of at most 4 MiB (64 KiB for an OCSP response).
// Reports each problem as a warning; false when there was any. A ticket-keys
// file that others may read or write is warned about too, and taken.
bool LoadTunnelFiles(Tunnel& tunnel, std::size_t index, std::string_view configFile, const PassphraseRetry& retry);

// Resolves the "acme" object's storage and CA file names against
// `configFile` and reads the CA file, proven to hold certificates.
Error LoadAcmeFiles(Config& config, std::string_view configFile);

// Reads every certificate, key and CA file of every tunnel of `config`
// (the connecting side only when it uses TLS), names resolved against
// `configFile`, proves each certificate and key belong together, prompting
// for pass phrases where a key needs one, and stores the texts, resolved
// names and typed pass phrases in `config`. Reports each problem of a tunnel
// as a warning, then ends the process (status 2) at the end of the first
// tunnel that had any.
void loadFiles(Config& config, std::string_view configFile);

}  // namespace pellaquin
