#include "tunnel/connection/client_hello_read.h"

#include <poll.h>

#include <array>
#include <vector>

#include "tunnel/engine/no_throw.h"

namespace pellaquin {
namespace {

using Outcome = ClientHelloRead::Outcome;
using Status = ClientHelloPeek::Status;
using LowWater = asio::socket_base::receive_low_watermark;

// Enough for nearly every hello at once; a larger one gets the room it needs.
constexpr std::size_t kFirstLook = 2048;

// Whether the peer's end of the stream has come (or the connection broke).
// Where the system cannot tell, a socket readable without new bytes is
// taken for one whose peer finished.
bool finishedSending(StreamSocket& socket) {
#ifdef POLLRDHUP
  pollfd look{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&look, 1, 0) != 0;
#else
  (void)socket;
  return true;
#endif
}

}  // namespace

asio::awaitable<ClientHelloRead> ReadClientHello(StreamSocket& socket) {
  std::vector<std::uint8_t> buffer(kFirstLook);
  std::size_t seen = 0;   // bytes there at the last look
  bool waited = false;    // the socket said it was readable since then
  bool raised = false;    // the low-water mark is above one byte
  for (;;) {
    std::error_code ec;
    const std::size_t size = socket.receive(asio::buffer(buffer), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block) {
      auto [failed] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (failed) co_return ClientHelloRead{};
      waited = true;
      continue;
    }
    if (ec) co_return ClientHelloRead{};  // the end of the stream included: no hello came
    // Readable without the bytes the low-water mark asked for: the client
    // has stopped sending, or the wake was not for this (it happens); then
    // the wait goes on.
    if (waited && size <= seen && finishedSending(socket)) co_return ClientHelloRead{};
    const ClientHelloPeek peek = PeekServerName(std::span(buffer.data(), size));
    if (peek.State != Status::Incomplete) {
      if (raised) socket.set_option(LowWater(1), ec);  // the handshake and the relay read what there is
      if (peek.State == Status::NotTls) co_return ClientHelloRead{Outcome::NotTls, std::nullopt};
      co_return ClientHelloRead{Outcome::Hello, peek.ServerName};
    }
    seen = size;
    waited = false;
    const bool full = size == buffer.size();
    if (peek.Needed > buffer.size()) buffer.resize(peek.Needed);
    if (full) continue;  // more may be there already
    socket.set_option(LowWater(static_cast<int>(peek.Needed)), ec);
    if (ec) co_return ClientHelloRead{};
    raised = true;
    auto [failed] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (failed) co_return ClientHelloRead{};
    waited = true;
  }
}

void RefuseServerName(StreamSocket& socket) {
  // An alert record: fatal, unrecognized_name.
  static constexpr std::array<std::uint8_t, 7> kAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x70};
  std::error_code ignored;
  socket.send(asio::buffer(kAlert), 0, ignored);
}

}  // namespace pellaquin
