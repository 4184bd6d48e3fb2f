#include "tunnel/engine/listener.h"

#include <asio/ip/v6_only.hpp>
#include <cerrno>

#include "tunnel/engine/address.h"
#include "tunnel/engine/resolve.h"
#include "tunnel/engine/socket_options.h"
#include "tunnel/engine/unix_socket.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<tcp::acceptor> listenOn(asio::io_context& context, const tcp::endpoint& endpoint, const std::string& text,
                               bool reusePort) {
  tcp::acceptor acceptor(context);
  std::error_code ec;
  const auto failed = [&](const char* step) { return Fail(AsioError("listen tcp " + text + ": " + step, "", ec)); };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  SetRelayOptions(acceptor);
  // Several processes then share the address, and the system spreads new connections among them.
  if (reusePort) {
    acceptor.set_option(ReusePort(true), ec);
    if (ec) return failed("setsockopt");
  }
  // An IPv6 wildcard serves IPv4 clients too.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return acceptor;
}

}  // namespace

Result<StreamAcceptor> OpenListener(asio::io_context& context, const ListenSocket& socket) {
  if (socket.Address.IsUnix()) return OpenUnixListener(context, socket);
  const std::string& text = socket.Address.Text;
  if (!socket.Address.Port) return Fail(Error("listen tcp " + text + ": invalid port"));
  const auto endpoints = ResolveForListen(socket.Address.Host, *socket.Address.Port);
  if (!endpoints) return Fail(Error("listen tcp " + text + ": " + endpoints.error().Message()));
  // The first address serves; the next is tried only when the system lacks
  // the first one's address family (an IPv4-only host).
  Result<tcp::acceptor> acceptor = Fail(Error("listen tcp " + text + ": no address"));
  for (const tcp::endpoint& endpoint : *endpoints) {
    acceptor = listenOn(context, endpoint, text, socket.ReusePort);
    if (acceptor || acceptor.error().Code() != EAFNOSUPPORT) break;
  }
  if (!acceptor) return Fail(acceptor.error());
  return StreamAcceptor(std::move(*acceptor));
}

}  // namespace pellaquin
