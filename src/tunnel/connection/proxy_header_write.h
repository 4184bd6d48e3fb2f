#pragma once

#include <optional>
#include <string>

#include "tunnel/connection/connection.h"

namespace pellaquin {

// The PROXY header the connection's backend gets ahead of the relayed
// bytes, in the version its tunnel's "send-proxy" asks for (not Off): the
// client's addresses, and in version 2 the connection's id and, from a TLS
// listener, what the client's handshake settled. Call it once that
// handshake is done. Nothing when the client's connection has broken.
std::optional<std::string> ProxyHeaderFor(Connection& connection);

// The header of a connection of the tunnel's own, carrying no client: a
// health check's (v1 "UNKNOWN", v2 "LOCAL").
std::string ProxyHeaderOfOwnConnection(ProxyVersion version);

}  // namespace pellaquin
