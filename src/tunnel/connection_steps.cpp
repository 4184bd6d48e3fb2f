#include "tunnel/connection_steps.h"

#include "base/status.h"
#include "tunnel/client_hello_read.h"
#include "tunnel/connection.h"
#include "tunnel/dialer.h"
#include "tunnel/proxy_header_read.h"
#include "tunnel/proxy_header_write.h"
#include "tunnel/relay.h"
#include "tunnel/socket_options.h"

namespace pellaquin {
namespace {

using Clock = ConnectionRecord::Clock;

// TLS on the accepted socket when the listener has certificates.
Result<Stream> clientStream(asio::ip::tcp::socket socket, const TunnelSettings& settings) {
  if (!settings.Server) return Stream(std::move(socket));
  auto ssl = settings.Server->NewConnection();
  if (!ssl) return Fail(ssl.error());
  return Stream(std::move(socket), std::move(*ssl));
}

// A connection to the listener's only tunnel, under that tunnel's limit;
// null when refused.
std::shared_ptr<Connection> admit(asio::ip::tcp::socket socket, const Route& route) {
  ConnectionSlot slot(route.Slots);
  if (!slot.Held()) {
    // Refused before anything is spent on it; it still ends with a record.
    Connection refused(Stream(std::move(socket)), route.Settings, std::move(slot));
    refused.End(CloseReason::ConnectionLimit);
    return nullptr;
  }
  auto client = clientStream(std::move(socket), *route.Settings);
  if (!client) return nullptr;
  return std::make_shared<Connection>(std::move(*client), route.Settings, std::move(slot));
}

// The front's PROXY header, before anything else the client sends. Like a
// failed handshake, a bad header is the client's business: no message.
asio::awaitable<bool> receiveProxyHeader(Connection& connection) {
  if (!connection.Settings().AcceptProxy) co_return true;
  connection.StartHandshakeDeadline(CloseReason::ProxyHeaderTimeout);
  const ProxyHeaderRead header = co_await ReadProxyHeader(connection.Client().Socket());
  connection.StopHandshakeDeadline();
  switch (header.Result) {
    case ProxyHeaderRead::Outcome::Header: break;
    case ProxyHeaderRead::Outcome::Invalid: connection.End(CloseReason::ProxyHeaderInvalid); co_return false;
    case ProxyHeaderRead::Outcome::Broken: connection.End(CloseReason::ClientReset); co_return false;
  }
  if (header.Addresses) connection.NoteProxiedClient(*header.Addresses);
  co_return true;
}

// On a listener shared by name, the client's hello picks the tunnel, whose
// limit, TLS and backend apply from then on. A name no tunnel answers
// gets the alert that says so.
asio::awaitable<bool> routeByName(Connection& connection, const Routes& routes) {
  connection.StartHandshakeDeadline();
  const ClientHelloRead hello = co_await ReadClientHello(connection.Client().Socket());
  connection.StopHandshakeDeadline();
  if (hello.Result != ClientHelloRead::Outcome::Hello) {
    connection.End(CloseReason::ClientHandshakeFailed);
    co_return false;
  }
  const Route* route = routes.Pick(hello.ServerName);
  if (!route) {
    RefuseServerName(connection.Client().Socket());
    connection.End(CloseReason::UnknownServerName);
    co_return false;
  }
  if (!connection.Assign(*route)) co_return false;
  auto ssl = route->Settings->Server->NewConnection();
  if (!ssl) {
    connection.End(CloseReason::ClientHandshakeFailed);
    co_return false;
  }
  connection.Client().UseTls(std::move(*ssl));
  co_return true;
}

asio::awaitable<bool> dialBackend(Connection& connection) {
  const TunnelSettings& settings = connection.Settings();
  const auto started = Clock::now();
  auto backend = co_await Dial(settings.Dial, settings.Client.get());
  connection.Record().Dial = Clock::now() - started;
  if (!backend) {
    WarnError(backend.error().Err, "Failed to dial to backend server: %s.", {settings.Name});
    connection.End(backend.error().Reason);
    co_return false;
  }
  connection.Backend().emplace(std::move(*backend));
  connection.Backend()->WatchReadiness();
  connection.NoteBackend();
  co_return true;
}

// Client handshake failures are the client's business: no message, only
// the reason in the record.
asio::awaitable<bool> clientHandshake(Connection& connection) {
  if (!connection.Client().IsTls()) co_return true;
  const auto started = Clock::now();
  connection.StartHandshakeDeadline();
  const auto failure = co_await connection.Client().Handshake();
  connection.StopHandshakeDeadline();
  ConnectionRecord& record = connection.Record();
  record.Handshake = Clock::now() - started;
  if (failure) {
    connection.End(failure->PeerRejected ? CloseReason::ClientCertificateRejected
                                         : CloseReason::ClientHandshakeFailed);
    co_return false;
  }
  record.Tls = connection.Client().Facts();
  co_return true;
}

// The backend's PROXY header, ahead of every relayed byte (inside TLS to a
// TLS backend).
asio::awaitable<bool> sendProxyHeader(Connection& connection) {
  if (connection.Settings().SendProxy == ProxyVersion::Off) co_return true;
  const auto header = ProxyHeaderFor(connection);
  if (!header) {
    connection.End(CloseReason::ClientReset);
    co_return false;
  }
  if (!co_await connection.Backend()->WriteAll(header->data(), header->size())) {
    connection.End(CloseReason::BackendReset);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, std::shared_ptr<const Routes> routes) {
  TuneAccepted(socket);
  const bool byName = routes->PicksByName();
  auto connection = byName ? std::make_shared<Connection>(Stream(std::move(socket)), routes->Front())
                           : admit(std::move(socket), routes->Front());
  if (!connection) co_return;
  // The client's handshake waits, and the relay's, without re-arming (the
  // backend's from its dial on).
  connection->Client().WatchReadiness();
  if (!co_await receiveProxyHeader(*connection)) co_return;
  if (byName && !co_await routeByName(*connection, *routes)) co_return;
  if (!co_await dialBackend(*connection)) co_return;
  if (!co_await clientHandshake(*connection)) co_return;
  if (!co_await sendProxyHeader(*connection)) co_return;
  pipeAndClose(std::move(connection));
}

}  // namespace pellaquin
