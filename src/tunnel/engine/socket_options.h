#pragma once

#include <asio/ip/tcp.hpp>

#include "tunnel/engine/stream_socket.h"

namespace pellaquin {

// What every relayed connection wants: no Nagle delay, and keep-alive probes
// after 15 idle seconds so that dead peers are noticed. Set on a listener,
// Linux hands them on to every accepted connection.
template <typename Socket>
void SetRelayOptions(Socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ignored);
#endif
}

// Readies an accepted connection: non-blocking, for system calls of our own
// on it, and the relay options where the listener did not hand them on
// (a Unix socket, which has none, refuses them quietly).
inline void TuneAccepted(StreamSocket& socket) {
#ifndef __linux__
  SetRelayOptions(socket);
#endif
  std::error_code ignored;
  socket.non_blocking(true, ignored);
}

}  // namespace pellaquin
