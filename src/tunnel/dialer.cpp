#include "tunnel/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "tunnel/no_throw.h"
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "tunnel/address.h"
#include "tunnel/resolve.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

// What the deadline's timer may still touch after the dial has returned.
struct DialState {
  explicit DialState(const asio::any_io_executor& executor) : resolver(executor), socket(executor), timer(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool expired = false;
};

void armDeadline(const std::shared_ptr<DialState>& state, std::int64_t seconds) {
  // Capped so that the time point cannot overflow; nobody waits 100 years.
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 3600;
  state->timer.expires_after(std::chrono::seconds(std::min(seconds, kMax)));
  state->timer.async_wait([state](const std::error_code& ec) {
    if (ec) return;
    state->expired = true;
    state->resolver.cancel();
    std::error_code ignored;
    state->socket.close(ignored);
  });
}

asio::awaitable<Error> connectAny(DialState& state, const Endpoints& endpoints, const std::string& text) {
  Error first;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (state.expired) break;
    std::error_code ignored;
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
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
  socket.non_blocking(true, ignored);
}

asio::awaitable<Result<tcp::socket>> DialTcp(const TCPConnect& connect) {
  const std::string text = HostPort(connect.Addr, connect.Port);
  const Error timeout("dial tcp " + text + ": i/o timeout");
  if (connect.Timeout < 0) co_return Fail(timeout);
  const auto port = ValidPort("dial", text, connect.Port);
  if (!port) co_return Fail(port.error());

  auto state = std::make_shared<DialState>(co_await asio::this_coro::executor);
  if (connect.Timeout > 0) armDeadline(state, connect.Timeout);

  const auto endpoints = co_await ResolveForDial(state->resolver, connect.Addr, *port);
  // Kept out of a conditional expression: GCC 12 miscompiles co_await there.
  Error err;
  if (endpoints) {
    err = co_await connectAny(*state, *endpoints, text);
  } else {
    err = Error("dial tcp " + text + ": " + endpoints.error().Message());
  }
  state->timer.cancel();
  if (state->expired) co_return Fail(timeout);
  if (err) co_return Fail(err);
  TuneSocket(state->socket);
  co_return std::move(state->socket);
}

}  // namespace pellaquin
