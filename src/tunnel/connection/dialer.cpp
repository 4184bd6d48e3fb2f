/*
 * Opens one connection to a backend, over TCP or a Unix socket, with a TLS handshake on top when a
 * client context is given. Dial checks what it can before touching the network, then puts
 * resolver, socket and timer in one shared DialState. The steps run one after another on that
 * state, while the timer cuts short the one in progress by closing what it waits on. The steps
 * therefore end with ordinary errors, and the expired flag is what tells Dial that the deadline
 * caused them.
 */
#include "tunnel/connection/dialer.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tunnel/engine/address.h"
#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/resolve.h"
#include "tunnel/engine/socket_options.h"
#include "tunnel/engine/unix_socket.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

// What the deadline's timer may still touch after the dial has returned.
struct DialState {
  explicit DialState(const asio::any_io_executor& executor) : resolver(executor), socket(executor), timer(executor) {}
  tcp::resolver resolver;
  StreamSocket socket;
  asio::steady_timer timer;
  std::optional<Stream> stream;  // once TLS runs on the socket
  bool expired = false;

  // Closing the sockets makes the pending wait return an error, so the dial resumes by itself. The
  // stream has its own close because the TLS step moves the socket into it, leaving nothing to
  // close in `socket`.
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
  // The cap is 3,153,600,000 seconds, about 3.2e18 nanoseconds, where a signed 64-bit count ends
  // near 9.2e18.
  state->timer.expires_after(std::chrono::seconds(std::min(seconds, kMax)));
  // The handler holds the state, since it may still be queued when Dial returns. A cancelled timer
  // passes an error and expires nothing.
  state->timer.async_wait([state](const std::error_code& ec) {
    if (!ec) state->Expire();
  });
}

// One non-blocking connect: the socket is made non-blocking and tuned (a
// TCP one) before it connects, so no call is needed afterwards.
asio::awaitable<std::error_code> connectTo(StreamSocket& socket, const StreamEndpoint& endpoint) {
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  socket.non_blocking(true, ec);
  if (endpoint.protocol().family() != AF_UNIX) SetRelayOptions(socket);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  // Any other errno is final, such as a refusal known at once; only EINPROGRESS leaves an outcome
  // to wait for.
  if (errno != EINPROGRESS) co_return std::error_code(errno, std::system_category());
  auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, kNoThrow);
  if (waitError) co_return waitError;
  // Writable means the connect has finished, not that it succeeded: SO_ERROR holds the outcome,
  // and 0 becomes an empty error code.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length);
  co_return std::error_code(error, std::system_category());
}

asio::awaitable<Error> connectAny(DialState& state, const Endpoints& endpoints, const std::string& name) {
  Error first;
  for (const tcp::endpoint& endpoint : endpoints) {
    // The next connectTo would open a fresh socket that the spent timer no longer closes, so the
    // loop must stop here.
    if (state.expired) break;
    std::error_code ignored;
    state.socket.close(ignored);
    const std::error_code ec = co_await connectTo(state.socket, StreamEndpoint(endpoint));
    if (!ec) co_return Error();
    // The first failure is the one reported: if one address refuses and the next is unreachable,
    // the message tells of the refusal.
    if (!first) first = AsioError(name + ": connect", "", ec);
  }
  co_return first ? first : Error(name + ": no address");
}

// TCP to the first address that answers.
asio::awaitable<Error> connectTcp(DialState& state, const SocketAddress& address, const std::string& name) {
  const auto endpoints = co_await ResolveForDial(state.resolver, address.Host, *address.Port);
  if (!endpoints) co_return Error(name + ": " + endpoints.error().Message());
  co_return co_await connectAny(state, *endpoints, name);
}

asio::awaitable<Error> connectUnix(DialState& state, const SocketAddress& address, const std::string& name) {
  const auto endpoint = UnixEndpoint(address.UnixPath, name + ": connect");
  if (!endpoint) co_return endpoint.error();
  const std::error_code ec = co_await connectTo(state.socket, *endpoint);
  co_return ec ? AsioError(name + ": connect", "", ec) : Error();
}

}  // namespace

asio::awaitable<std::expected<Stream, DialFailure>> Dial(const BackendKeys& backend, Seconds timeout,
                                                        const ClientTls* tls) {
  using Failed = std::unexpected<DialFailure>;
  const std::string name = "dial " + SocketName(backend.Address.Text);
  const auto timedOut = [&] { return Failed(DialFailure{Error(name + ": i/o timeout"), CloseReason::DialTimeout}); };
  std::optional<TlsSession> session;
  if (tls) {
    auto made = tls->NewConnection(backend.ServerName);
    if (!made) co_return Failed(DialFailure{made.error(), CloseReason::DialFailed});
    session.emplace(std::move(*made));
  }
  if (timeout.count() < 0) co_return timedOut();
  // connectTcp dereferences the port without a check of its own, so this must come first.
  if (!backend.Address.Port) co_return Failed(DialFailure{Error(name + ": invalid port"), CloseReason::DialFailed});

  auto state = std::make_shared<DialState>(co_await asio::this_coro::executor);
  if (timeout.count() > 0) armDeadline(state, timeout.count());
  Error err;  // not a conditional expression: GCC mishandles co_await in one
  if (backend.Address.IsUnix()) {
    err = co_await connectUnix(*state, backend.Address, name);
  } else {
    err = co_await connectTcp(*state, backend.Address, name);
  }
  std::optional<TlsFailure> tlsFailure;
  if (!err && session) {
    state->stream.emplace(std::move(state->socket), std::move(*session));
    tlsFailure = co_await state->stream->Handshake();
  }
  state->timer.cancel();
  // Tested before the other errors, which may only be the effect of Expire closing the socket. A
  // connect that succeeded just as time ran out also counts as timed out, its socket being closed.
  if (state->expired) co_return timedOut();
  if (err) co_return Failed(DialFailure{err, CloseReason::DialFailed});
  if (tlsFailure) {
    const CloseReason reason =
        tlsFailure->PeerRejected ? CloseReason::BackendCertificateRejected : CloseReason::BackendHandshakeFailed;
    co_return Failed(DialFailure{tlsFailure->Err, reason});
  }
  if (state->stream) co_return std::move(*state->stream);
  co_return Stream(std::move(state->socket));
}

}  // namespace pellaquin
