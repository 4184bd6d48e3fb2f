#pragma once

#include <asio/awaitable.hpp>
#include "tunnel/engine/stream_socket.h"
#include <memory>

#include "tunnel/connection/routes.h"

namespace pellaquin {

// The life of one accepted connection, step by step: a slot under the
// tunnel's limit (on a listener shared by name, once the client's hello
// has picked the tunnel), the PROXY header from the front (where the tunnel takes
// one), the dial of the backend (before the client's handshake, so the
// backend sees the connection at once), the client's TLS handshake under
// its deadline, the PROXY header to the backend (where the tunnel sends
// one), then the relay, which closes both. A step that fails
// closes what is open and gives the connection's record its reason.
asio::awaitable<void> handleConn(StreamSocket socket, std::shared_ptr<const Routes> routes);

}  // namespace pellaquin
