#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"
#include "config/tunnel_keys.h"

namespace pellaquin {

// A TCP listener on the listening side's address and port: an IP literal, a
// host name, or an empty host for every local address (IPv6 and IPv4).
Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& context, const ListenSocket& socket);

}  // namespace pellaquin
