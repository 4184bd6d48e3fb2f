/*
 * Opens an outgoing TCP connection, optionally wrapped in TLS, as one coroutine under one
 * deadline. Dial resolves the address, tries the endpoints in order, tunes the connected socket
 * and then runs the handshake. The steps share a DialState, through which the timer aborts
 * whichever one is pending by cancelling the resolver and closing the socket.
 */
#include "tunnel/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tunnel/address.h"
#include "tunnel/resolve.h"
#include "tunnel/no_throw.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

// What the deadline's timer may still touch after the dial has returned.
struct DialState {
  explicit DialState(const asio::any_io_executor& executor) : resolver(executor), socket(executor), timer(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  std::optional<Stream> stream;  // once TLS runs on the socket
  bool expired = false;

  void Expire() {
    expired = true;
    resolver.cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (stream) stream->Socket().close(ignored);
  }
};

void armDeadline(const std::shared_ptr<DialState>& state, std::int64_t seconds) {
  // Capped so that the time point cannot overflow; nobody waits 100 years.
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 3600;
  state->timer.expires_after(std::chrono::seconds(std::min(seconds, kMax)));
  // The handler holds its own reference, so the state outlives the coroutine if the timer
  // completes late. A cancelled wait arrives with an error and expires nothing.
  state->timer.async_wait([state](const std::error_code& ec) {
    if (!ec) state->Expire();
  });
}

// Returns an empty Error on success, otherwise the first failure: if two addresses are refused and
// then unreachable, the refusal is reported.
asio::awaitable<Error> connectAny(DialState& state, const Endpoints& endpoints, const std::string& text) {
  Error first;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (state.expired) break;
    std::error_code ignored;
    // async_connect opens a closed socket for the endpoint's own protocol, so closing first lets
    // an IPv4 address follow a failed IPv6 one.
    state.socket.close(ignored);
    auto [ec] = co_await state.socket.async_connect(endpoint, kNoThrow);
    if (!ec) co_return Error();
    if (!first) first = AsioError("dial tcp " + text + ": connect", "", ec);
  }
  co_return first ? first : Error("dial tcp " + text + ": no address");
}

}  // namespace

void TuneSocket(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  // The first probe goes out after 15 idle seconds, and unanswered ones repeat every 15.
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
  socket.non_blocking(true, ignored);
}

// TCP to the first address that answers.
asio::awaitable<Error> connectTcp(DialState& state, const TCPConnect& connect, std::uint16_t port,
                                  const std::string& text) {
  const auto endpoints = co_await ResolveForDial(state.resolver, connect.Addr, port);
  if (!endpoints) co_return Error("dial tcp " + text + ": " + endpoints.error().Message());
  Error err = co_await connectAny(state, *endpoints, text);
  if (!err) TuneSocket(state.socket);
  co_return err;
}

asio::awaitable<Result<Stream>> Dial(const TCPConnect& connect, const ClientTls* tls) {
  const std::string text = HostPort(connect.Addr, connect.Port);
  const Error timeout("dial tcp " + text + ": i/o timeout");
  SslPtr ssl;
  if (tls) {
    auto made = tls->NewConnection();
    if (!made) co_return Fail(made.error());
    ssl = std::move(*made);
  }
  // A negative timeout fails before the port is checked, so it hides a bad port but not a TLS
  // setup error.
  if (connect.Timeout < 0) co_return Fail(timeout);
  const auto port = ValidPort("dial", text, connect.Port);
  if (!port) co_return Fail(port.error());

  auto state = std::make_shared<DialState>(co_await asio::this_coro::executor);
  if (connect.Timeout > 0) armDeadline(state, connect.Timeout);
  Error err = co_await connectTcp(*state, connect, *port, text);
  if (!err && ssl) {
    // From here the stream owns the socket and the SSL object. It stays in the state during the
    // handshake so that Expire can still close it.
    state->stream.emplace(std::move(state->socket), ssl.release());
    err = co_await state->stream->Handshake();
  }
  state->timer.cancel();
  // Tested before err, since an expired deadline shows up as the aborted step's own error, or may
  // fire just as a step succeeds.
  if (state->expired) co_return Fail(timeout);
  if (err) co_return Fail(err);
  if (state->stream) co_return std::move(*state->stream);
  co_return Stream(std::move(state->socket));
}

}  // namespace pellaquin
