#pragma once

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tls/client_context.h"
#include "tunnel/engine/stream.h"
#include "tunnel/observe/connection_record.h"

namespace pellaquin {

struct DialFailure {
  Error Err;           // what the warning shows
  CloseReason Reason;  // what the connection's record shows
};

// A connection to the backend, with TLS through `tls` when given. One
// deadline of `timeout` covers resolution, connecting to each address in
// turn and the TLS handshake: 0 sets none, a negative one has already passed.
asio::awaitable<std::expected<Stream, DialFailure>> Dial(const BackendKeys& backend, Seconds timeout,
                                                        const ClientTls* tls);

}  // namespace pellaquin
