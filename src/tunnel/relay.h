#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace pellaquin {

// Relays bytes both ways, each read written on at once, until either
// direction ends (end of stream or an error); then closes the backend, then
// the client. There is no half-close: bytes still on their way are dropped.
asio::awaitable<void> pipeAndClose(asio::ip::tcp::socket client, asio::ip::tcp::socket backend);

}  // namespace pellaquin
