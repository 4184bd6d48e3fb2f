#pragma once

#include <asio/awaitable.hpp>
#include "tunnel/engine/stream_socket.h"
#include <optional>

#include "base/proxy_header.h"

namespace pellaquin {

struct ProxyHeaderRead {
  enum class Outcome {
    Header,   // a complete, valid header
    Invalid,  // not a header, too long, or the client stopped sending before its end
    Broken,   // the connection broke or was closed meanwhile
  };
  Outcome Result = Outcome::Broken;
  std::optional<ProxyAddresses> Addresses;  // Header: the client's, where the header gives them
};

// Takes the PROXY header off a freshly accepted (non-blocking) socket and
// not one byte more: what follows belongs to the TLS handshake or to the
// relayed stream. Bytes are looked at before they are taken, so a header
// in many small pieces costs a few reads each, and never more than the
// largest header is held.
asio::awaitable<ProxyHeaderRead> ReadProxyHeader(StreamSocket& socket);

}  // namespace pellaquin
