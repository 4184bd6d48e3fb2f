/*
 * Peeks at a new client's stream until PeekServerName can judge it, and answers a refused name
 * with an alert. An empty socket is waited on for readiness, a partly arrived record by timer.
 * Every look starts again at the first byte, since peeking consumes nothing.
 */
#include "tunnel/client_hello_read.h"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "tunnel/no_throw.h"

namespace pellaquin {
namespace {

using Outcome = ClientHelloRead::Outcome;
using Status = ClientHelloPeek::Status;

// Enough for nearly every hello at once; a larger record gets the room
// the largest needs.
constexpr std::size_t kFirstLook = 2048;
constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(100);

}  // namespace

asio::awaitable<ClientHelloRead> ReadClientHello(asio::ip::tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(kFirstLook);
  asio::steady_timer timer(socket.get_executor());
  auto pause = kFirstPause;
  for (;;) {
    std::error_code ec;
    const std::size_t seen = socket.receive(asio::buffer(buffer), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
      if (waited) co_return ClientHelloRead{};
      continue;
    }
    if (ec) co_return ClientHelloRead{};  // the end of the stream included: no hello came
    const ClientHelloPeek peek = PeekServerName(std::span(buffer.data(), seen));
    if (peek.State == Status::Complete) co_return ClientHelloRead{Outcome::Hello, peek.ServerName};
    if (peek.State == Status::NotTls) co_return ClientHelloRead{Outcome::NotTls, std::nullopt};
    // A full buffer may have cut the record short, so it grows and looks again without a pause.
    if (seen == buffer.size()) {
      buffer.resize(kMaxClientHelloRecord);
      continue;
    }
    timer.expires_after(pause);
    // Closing the socket does not end this pause; the receive after it fails, which gives Broken.
    co_await timer.async_wait(kNoThrow);
    // The pauses run 2, 4, 8, 16, 32, 64 and then 100 ms.
    pause = std::min(pause * 2, kLongestPause);
  }
}

void RefuseServerName(asio::ip::tcp::socket& socket) {
  // An alert record: fatal, unrecognized_name.
  static constexpr std::array<std::uint8_t, 7> kAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x70};
  std::error_code ignored;
  socket.send(asio::buffer(kAlert), 0, ignored);
}

}  // namespace pellaquin
