#pragma once

#include <asio/awaitable.hpp>
#include "tunnel/engine/stream_socket.h"

#include "base/client_hello.h"

namespace pellaquin {

struct ClientHelloRead {
  enum class Outcome {
    Hello,   // the hello is all there: ServerName is what it asks for
    NotTls,  // the client sent something other than a TLS client hello
    Broken,  // the client stopped or the connection broke or was closed meanwhile
  };
  Outcome Result = Outcome::Broken;
  std::optional<std::string> ServerName;
};

// Waits for the client's TLS hello on a freshly accepted socket and reads
// the server name from it without taking a byte off the socket: the TLS
// handshake reads the hello again. Bytes left on the socket keep it
// readable, so while part of the hello is there the socket's low-water
// mark is raised to what the rest needs: the wait ends when the bytes come
// (or the client stops), never by polling. The caller's deadline ends the
// wait by closing the socket.
asio::awaitable<ClientHelloRead> ReadClientHello(StreamSocket& socket);

// Tells a client that no tunnel here answers the name it asked for (TLS
// alert unrecognized_name), if the socket takes it at once.
void RefuseServerName(StreamSocket& socket);

}  // namespace pellaquin
