#pragma once

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>

namespace pellaquin {

// The one socket type of the data path: it holds a TCP or a Unix-domain
// stream socket alike (a TCP socket converts into it by move), so that every
// step and the relay run on either without a second path.
using StreamSocket = asio::generic::stream_protocol::socket;
using StreamAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using StreamEndpoint = asio::generic::stream_protocol::endpoint;

}  // namespace pellaquin
