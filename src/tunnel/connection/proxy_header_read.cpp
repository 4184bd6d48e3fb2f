/*
 * Reads a PROXY header off a socket without taking any byte that follows it, so that the next
 * reader finds the client's hello or data intact. Each round peeks, parses everything gathered so
 * far, then removes only the bytes known to belong to the header.
 */
#include "tunnel/connection/proxy_header_read.h"

#include <array>

#include "tunnel/engine/no_throw.h"

namespace pellaquin {

using Outcome = ProxyHeaderRead::Outcome;
using Status = ProxyParse::Status;

asio::awaitable<ProxyHeaderRead> ReadProxyHeader(StreamSocket& socket) {
  std::array<std::uint8_t, kMaxProxyHeader> buffer;
  std::size_t taken = 0;  // bytes known to be the header's, off the socket already
  for (;;) {
    std::error_code ec;
    const std::size_t seen =
        socket.receive(asio::buffer(buffer.data() + taken, buffer.size() - taken), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (waited) co_return ProxyHeaderRead{Outcome::Broken, std::nullopt};
      continue;
    }
    if (ec == asio::error::eof) co_return ProxyHeaderRead{Outcome::Invalid, std::nullopt};
    if (ec) co_return ProxyHeaderRead{Outcome::Broken, std::nullopt};
    const ProxyParse parsed = ParseProxyHeader(std::span(buffer.data(), taken + seen));
    if (parsed.State == Status::Invalid) co_return ProxyHeaderRead{Outcome::Invalid, std::nullopt};
    // Every byte seen is the header's until its end is seen.
    const std::size_t take = parsed.State == Status::Complete ? parsed.Size - taken : seen;
    // With 10 bytes taken, 50 more seen and a header of 28, this removes 18 and leaves 32. A
    // partial header is removed too, or the next peek would return the same bytes at once and the
    // loop would spin.
    socket.receive(asio::buffer(buffer.data() + taken, take), 0, ec);
    if (ec) co_return ProxyHeaderRead{Outcome::Broken, std::nullopt};
    taken += take;
    if (parsed.State == Status::Complete) co_return ProxyHeaderRead{Outcome::Header, parsed.Addresses};
  }
}

}  // namespace pellaquin
