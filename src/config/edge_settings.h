#pragma once

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// The settings of a tunnel behind a load balancer or in a fleet: PROXY
// headers from the front and to the backend, and a port shared between
// processes.

// Which PROXY header a tunnel sends its backend ahead of the relayed bytes.
enum class ProxyVersion { Off, V1, V2 };

// The connecting side's "send-proxy", once checked.
ProxyVersion SendProxyOf(const TCPConnect& connect);

// Checks "accept-proxy", "dial-after-handshake" and "reuse-port" (true or
// false) and "accept-proxy-from" (networks, only with "accept-proxy") on the
// listening side and "send-proxy" ("v1" or "v2") on the connecting side; the
// error names the key.
Error CheckEdgeListen(const TCPListen& listen);
Error CheckEdgeConnect(const TCPConnect& connect);

}  // namespace pellaquin
