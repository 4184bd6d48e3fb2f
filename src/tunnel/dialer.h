#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "config/records.h"
#include "tls/client_context.h"
#include "tunnel/stream.h"

namespace pellaquin {

// A connection to the connecting side's address and port, with TLS through
// `tls` when given. One deadline of `Timeout` seconds covers resolution,
// connecting to each address in turn and the TLS handshake: 0 sets none, a
// negative one has already passed.
asio::awaitable<Result<Stream>> Dial(const TCPConnect& connect, const ClientTls* tls);

}  // namespace pellaquin
