#pragma once

#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tls/context.h"
#include "tls/key_pair.h"
#include "tls/peer_verify.h"

namespace pellaquin {

// What a TLS listener shares between all its connections, built once when
// its tunnel starts.
struct ServerTls {
  SslCtxPtr Context;
  std::vector<TlsCertificate> Certificates;  // those that loaded, in configuration order
  PeerCheck Check;
};

// Builds the listening side's TLS server. Warns about certificates and CA
// files that do not load; an invalid custom text ends the process (status
// 2). Fails, like a listener that cannot open, when no certificate loaded.
Result<std::unique_ptr<ServerTls>> BuildServerTls(const Tunnel& tunnel);

}  // namespace pellaquin
