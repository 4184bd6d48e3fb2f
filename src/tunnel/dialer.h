#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// A TCP connection to the connecting side's address and port. One deadline of
// `Timeout` seconds covers resolution and connecting to each address in
// turn: 0 sets none, a negative one has already passed.
asio::awaitable<Result<asio::ip::tcp::socket>> DialTcp(const TCPConnect& connect);

// Switches on what every relayed connection wants: no Nagle delay, keep-alive
// probes to notice dead peers, and non-blocking mode for direct system calls.
void TuneSocket(asio::ip::tcp::socket& socket);

}  // namespace pellaquin
