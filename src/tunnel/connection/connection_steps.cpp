#include "tunnel/connection/connection_steps.h"

#include "base/status.h"
#include "base/text.h"
#include "tls/ordered_certificates.h"
#include "tunnel/connection/backend_dial.h"
#include "tunnel/connection/client_hello_read.h"
#include "tunnel/connection/connection.h"
#include "tunnel/connection/proxy_header_read.h"
#include "tunnel/connection/proxy_header_write.h"
#include "tunnel/connection/relay.h"
#include "tunnel/engine/socket_options.h"

namespace pellaquin {
namespace {

using Clock = ConnectionRecord::Clock;

// TLS on the accepted socket when the listener has certificates.
Result<Stream> clientStream(StreamSocket socket, const TunnelSettings& settings) {
  if (!settings.Server) return Stream(std::move(socket));
  auto tls = settings.Server->NewConnection();
  if (!tls) return Fail(tls.error());
  return Stream(std::move(socket), std::move(*tls));
}

// A connection under the limit of the listener's front tunnel (its only
// one, or on an address shared by name the one it belongs to until its
// hello names another); null when refused.
std::shared_ptr<Connection> admit(StreamSocket socket, const Routes& routes) {
  const Route& route = routes.Front();
  ConnectionSlot slot(route.Slots);
  if (!slot.Held()) {
    // Refused before anything is spent on it; it still ends with a record.
    Connection refused(Stream(std::move(socket)), route.Settings, std::move(slot));
    refused.End(CloseReason::ConnectionLimit);
    return nullptr;
  }
  if (routes.PicksByName()) {
    return std::make_shared<Connection>(Stream(std::move(socket)), route.Settings, std::move(slot), true);
  }
  auto client = clientStream(std::move(socket), *route.Settings);
  if (!client) return nullptr;
  return std::make_shared<Connection>(std::move(*client), route.Settings, std::move(slot));
}

// The front's PROXY header, before anything else the client sends, from a
// trusted peer only where the tunnel names them. Like a failed handshake, a
// bad header is the client's business: no message.
asio::awaitable<bool> receiveProxyHeader(Connection& connection) {
  const ListenKeys& listen = connection.Settings().Keys.Listen;
  if (!listen.AcceptProxy) co_return true;
  if (!listen.ProxyFrom.empty() && !connection.PeerIn(listen.ProxyFrom)) {
    connection.End(CloseReason::ProxyPeerUntrusted);
    co_return false;
  }
  connection.ExpireAs(CloseReason::ProxyHeaderTimeout);
  const ProxyHeaderRead header = co_await ReadProxyHeader(connection.Client().Socket());
  connection.ExpireAs(CloseReason::ClientHandshakeTimeout);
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
  const ClientHelloRead hello = co_await ReadClientHello(connection.Client().Socket());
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
  auto tls = route->Settings->Server->NewConnection();
  if (!tls) {
    connection.End(CloseReason::ClientHandshakeFailed);
    co_return false;
  }
  connection.Client().UseTls(std::move(*tls));
  co_return true;
}

asio::awaitable<bool> dialBackend(Connection& connection) {
  const TunnelSettings& settings = connection.Settings();
  const auto started = Clock::now();
  connection.HoldHandshakeDeadline(true);
  BackendDial dial = co_await DialForClient(settings, connection.Record());
  connection.HoldHandshakeDeadline(false);
  connection.Record().Dial = Clock::now() - started;
  connection.Record().Attempts = dial.Attempts;
  if (!dial.Result) {
    WarnError(dial.Result.error().Err, "Failed to dial to backend server: %s.", {settings.Keys.Name});
    connection.End(dial.Result.error().Reason);
    co_return false;
  }
  connection.Backend().emplace(std::move(*dial.Result));
  connection.HoldLease(std::move(dial.Lease));
  connection.Backend()->WatchReadiness();
  connection.NoteBackend(dial.To->Address);
  co_return true;
}

// Client handshake failures are the client's business: no message, only
// the reason in the record.
asio::awaitable<bool> clientHandshake(Connection& connection) {
  if (!connection.Client().IsTls()) {
    connection.StopHandshakeDeadline();
    co_return true;
  }
  const auto started = Clock::now();
  const auto failure = co_await connection.Client().Handshake();
  connection.StopHandshakeDeadline();
  ConnectionRecord& record = connection.Record();
  record.Handshake = Clock::now() - started;
  if (failure) {
    // A certificate our rules refused is named in the record: who was kept out.
    if (!failure->PeerSubject.empty()) {
      record.Tls.emplace();
      record.Tls->PeerSubject = failure->PeerSubject;
      record.Tls->PeerUris = failure->PeerUris;
    }
    connection.End(failure->PeerRejected ? CloseReason::ClientCertificateRejected
                                         : CloseReason::ClientHandshakeFailed);
    co_return false;
  }
  record.Tls = connection.Client().Facts();
  co_return true;
}

// A CA validating a name of the listener's ends with the handshake: it
// sees the challenge certificate, and nothing reaches the backend.
bool isValidation(Connection& connection) {
  const auto& tls = connection.Record().Tls;
  if (!tls || tls->Alpn != kAcmeAlpn) return false;
  connection.End(CloseReason::ClientClosed);
  return true;
}

// The name the handshake settled must pick the tunnel the hello picked:
// whatever the hello reader and the TLS library might read differently,
// a client never reaches a tunnel by a name it does not answer.
bool settledOnSameTunnel(Connection& connection, const Routes& routes) {
  const std::string& name = connection.Record().Tls->ServerName;
  const Route* route = routes.Pick(name.empty() ? std::nullopt : std::optional(AsciiLower(name)));
  if (route && route->Settings.get() == &connection.Settings()) return true;
  connection.End(CloseReason::UnknownServerName);
  return false;
}

// The backend's PROXY header, ahead of every relayed byte (inside TLS to a
// TLS backend).
asio::awaitable<bool> sendProxyHeader(Connection& connection) {
  if (connection.Settings().Keys.Connect.SendProxy == ProxyVersion::Off) co_return true;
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

asio::awaitable<void> handleConn(StreamSocket socket, std::shared_ptr<const Routes> routes) {
  TuneAccepted(socket);
  auto connection = admit(std::move(socket), *routes);
  if (!connection) co_return;
  // The client's handshake waits, and the relay's, without re-arming (the
  // backend's from its dial on).
  connection->Client().WatchReadiness();
  connection->StartHandshakeDeadline();
  if (!co_await receiveProxyHeader(*connection)) co_return;
  const bool byName = routes->PicksByName();
  if (byName && !co_await routeByName(*connection, *routes)) co_return;
  const bool dialFirst = !connection->Settings().Keys.Listen.DialAfterHandshake;
  if (dialFirst && !co_await dialBackend(*connection)) co_return;
  if (!co_await clientHandshake(*connection)) co_return;
  if (isValidation(*connection)) co_return;
  if (byName && !settledOnSameTunnel(*connection, *routes)) co_return;
  if (!dialFirst && !co_await dialBackend(*connection)) co_return;
  if (!co_await sendProxyHeader(*connection)) co_return;
  pipeAndClose(std::move(connection));
}

}  // namespace pellaquin
