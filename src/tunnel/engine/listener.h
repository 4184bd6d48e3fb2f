#pragma once

#include <asio/io_context.hpp>
#include <string>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tunnel/engine/stream_socket.h"

namespace pellaquin {

// A listener on the listening side's address and port: an IP literal, a
// host name, or an empty host for every local address (IPv6 and IPv4); or
// on its Unix socket (see OpenUnixListener).
Result<StreamAcceptor> OpenListener(asio::io_context& context, const ListenSocket& socket);

}  // namespace pellaquin
