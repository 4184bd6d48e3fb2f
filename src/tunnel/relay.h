#pragma once

#include <asio/awaitable.hpp>

#include "tunnel/stream.h"

namespace pellaquin {

// Relays bytes both ways, each read written on at once, until either
// direction ends (end of stream or an error); then closes the backend, then
// the client. There is no half-close: bytes still on their way are dropped.
// A TLS client shakes hands on the relay's first read or write.
asio::awaitable<void> pipeAndClose(Stream client, Stream backend);

}  // namespace pellaquin
