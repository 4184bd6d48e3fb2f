#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/client_hello.h"

namespace pellaquin {

struct ClientHelloRead {
  enum class Outcome {
    Hello,   // the first record is all there: ServerName is what it asks for
    NotTls,  // the client sent something other than a TLS client hello
    Broken,  // the client stopped or the connection broke or was closed meanwhile
  };
  Outcome Result = Outcome::Broken;
  std::optional<std::string> ServerName;
};

// Waits for the client's first TLS record on a freshly accepted socket and
// reads the server name from it without taking a byte off the socket: the
// TLS handshake reads the hello again. Once part of the record is there the
// socket stays readable, so until the rest comes it is looked at again
// after short, growing pauses; the caller's deadline ends the wait.
asio::awaitable<ClientHelloRead> ReadClientHello(asio::ip::tcp::socket& socket);

// Tells a client that no tunnel here answers the name it asked for (TLS
// alert unrecognized_name), if the socket takes it at once.
void RefuseServerName(asio::ip::tcp::socket& socket);

}  // namespace pellaquin
