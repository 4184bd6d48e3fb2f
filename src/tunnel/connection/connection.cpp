#include "tunnel/connection/connection.h"

#include <asio/ip/tcp.hpp>
#include <cstring>
#include <utility>

#include "tunnel/engine/address.h"
#include "tunnel/engine/engine.h"
#include "tunnel/observe/connection_census.h"

namespace pellaquin {
namespace {

asio::io_context& contextOf(StreamSocket& socket) {
  return static_cast<asio::io_context&>(socket.get_executor().context());
}

// A TCP socket's end as the IP address and port it is; none for a Unix one.
std::optional<asio::ip::tcp::endpoint> ipEndpoint(const StreamEndpoint& endpoint) {
  const int family = endpoint.protocol().family();
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  asio::ip::tcp::endpoint ip;
  std::memcpy(ip.data(), endpoint.data(), endpoint.size());
  ip.resize(endpoint.size());
  return ip;
}

enum class End { Local, Peer };

// This side's or the peer's end of a socket; none when the connection has
// broken, or the socket is a Unix one.
std::optional<asio::ip::tcp::endpoint> endOf(StreamSocket& socket, End end) {
  std::error_code ec;
  const StreamEndpoint endpoint = end == End::Peer ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ipEndpoint(endpoint);
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  return HostPort(endpoint.address().to_string(), endpoint.port());
}

IpAddress ipOf(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::FromBytes(address.to_v4().to_bytes().data(), 4);
  return IpAddress::FromBytes(address.to_v6().to_bytes().data(), 16);
}

std::string endpointText(const ProxyEndpoint& endpoint) { return HostPort(endpoint.Address.Text(), endpoint.Port); }

ProxyEndpoint proxyEndpoint(const asio::ip::tcp::endpoint& endpoint) { return {ipOf(endpoint.address()), endpoint.port()}; }

// Unique in the process and cheap: each engine thread counts on its own,
// its index in the top bits.
std::uint64_t nextConnectionId() {
  thread_local std::uint64_t count = 0;
  return static_cast<std::uint64_t>(Engine::ThreadIndex()) << 48 | ++count;
}

}  // namespace

Connection::Connection(Stream client, std::shared_ptr<const TunnelSettings> settings, ConnectionSlot slot,
                       bool awaitsHello)
    : settings_(std::move(settings)),
      slot_(std::move(slot)),
      sweep_(DeadlineSweep::Of(contextOf(client.Socket()))),
      client_(std::move(client)) {
  record_.Accepted = std::chrono::system_clock::now();
  record_.Started = ConnectionRecord::Clock::now();
  // The access log and the census are the process's, whichever tunnel
  // the connection ends up in.
  const TunnelObservers& observers = settings_->Observers;
  if (observers.Log) noteAddresses(*observers.Log);
  if (observers.Census) observers.Census->Opened();
  if (!awaitsHello) {
    joinTunnel();
  } else {
    awaitsHello_ = true;
    if (observers.Metrics) observers.Metrics->Local().HelloWaits.Add(1);
  }
}

Connection::~Connection() {
  sweep_.Unwatch(*this);
  joinTunnel();
  const TunnelObservers& observers = settings_->Observers;
  if (observers.Metrics) observers.Metrics->Local().Finish(record_);
  if (logged_) observers.Log->Add(contextOf(client_.Socket()), record_);
  if (observers.Census) observers.Census->Closed();  // last: a drain may end the process once it counts none
}

// Only the access log shows addresses: without it no connection spends
// system calls and text on them.
void Connection::noteAddresses(const AccessLog& log) {
  const SocketAddress& listen = settings_->Keys.Listen.Socket.Address;
  if (listen.IsUnix()) {  // its clients have no address to show or skip
    record_.Listen = listen.Text;
    logged_ = true;
    return;
  }
  // A connection that broke already keeps empty addresses, and is logged.
  if (const auto local = endOf(client_.Socket(), End::Local)) record_.Listen = endpointText(*local);
  const auto peer = endOf(client_.Socket(), End::Peer);
  if (peer) record_.Client = endpointText(*peer);
  logged_ = !peer || log.Logs(ipOf(peer->address()));
}

// Counted in a tunnel once: in the one it belongs to for good.
void Connection::joinTunnel() {
  if (counted_) return;
  endHelloWait();
  counted_ = true;
  record_.Tunnel = settings_->Keys.Name;
  if (settings_->Keys.Connect.SendProxy == ProxyVersion::V2) record_.Id = nextConnectionId();
  if (settings_->Observers.Metrics) settings_->Observers.Metrics->Local().Accepted.Add(1);
}

void Connection::endHelloWait() {
  if (!std::exchange(awaitsHello_, false)) return;
  if (settings_->Observers.Metrics) settings_->Observers.Metrics->Local().HelloWaitsEnded.Add(1);
}

bool Connection::Assign(const Route& route) {
  endHelloWait();
  // The front tunnel's slot is kept when the hello picks that tunnel.
  if (route.Settings != settings_) slot_ = ConnectionSlot(route.Slots);
  settings_ = route.Settings;
  joinTunnel();
  if (handshakeWatch_) watchHandshake();
  if (slot_.Held()) return true;
  End(CloseReason::ConnectionLimit);
  return false;
}

void Connection::NoteBackend(const SocketAddress& dialed) {
  if (!logged_) return;
  if (dialed.IsUnix()) {
    record_.Backend = dialed.Text;
    return;
  }
  if (const auto peer = endOf(backend_->Socket(), End::Peer)) record_.Backend = endpointText(*peer);
}

void Connection::NoteProxiedClient(const ProxyAddresses& addresses) {
  proxied_ = std::make_unique<ProxyAddresses>(addresses);
  const AccessLog* log = settings_->Observers.Log;
  if (!log) return;
  record_.Client = endpointText(addresses.Source);
  logged_ = log->Logs(addresses.Source.Address);
}

bool Connection::PeerIn(const std::vector<IpNetwork>& networks) {
  const auto peer = endOf(client_.Socket(), End::Peer);
  return peer && AnyContains(networks, ipOf(peer->address()));
}

bool Connection::ClientUnaddressed() const { return !proxied_ && settings_->Keys.Listen.Socket.Address.IsUnix(); }

std::optional<ProxyAddresses> Connection::ClientAddresses() {
  if (proxied_) return *proxied_;
  const auto client = endOf(client_.Socket(), End::Peer);
  if (!client) return std::nullopt;
  const auto local = endOf(client_.Socket(), End::Local);
  if (!local) return std::nullopt;
  return ProxyAddresses{proxyEndpoint(*client), proxyEndpoint(*local)};
}

void Connection::StartHandshakeDeadline() {
  handshakeWatch_ = true;
  handshakeFrom_ = sweep_.Now();
  watchHandshake();
}

// Watched only where the tunnel sets a time-out, so that others cost the sweep nothing.
void Connection::watchHandshake() {
  if (settings_->Keys.Listen.HandshakeTimeout.count() > 0) sweep_.Watch(*this);
}

void Connection::StopHandshakeDeadline() {
  handshakeWatch_ = false;
  if (!idleWatch_) sweep_.Unwatch(*this);
}

void Connection::StartIdleWatch() {
  if (settings_->Keys.Listen.IdleTimeout.count() <= 0) return;
  idleWatch_ = true;
  sweep_.Watch(*this);
}

void Connection::End(CloseReason reason) {
  joinTunnel();
  record_.End(reason);
  // Free before the sockets close: whoever sees them close may connect again at once.
  slot_.Release();
  sweep_.Unwatch(*this);
  if (backend_) backend_->Close();
  client_.Close();
}

void Connection::OnTick(std::uint32_t now) {
  if (handshakeWatch_ && handshakeHeld_) ++handshakeFrom_;
  // The sweep ticks once a second, and the first tick may come at once: one
  // tick more keeps the deadline from coming early.
  const std::int64_t handshakeTime = settings_->Keys.Listen.HandshakeTimeout.count();
  if (handshakeWatch_ && handshakeTime > 0 && std::int64_t{now} - handshakeFrom_ > handshakeTime) {
    End(handshakeExpiry_);
    return;
  }
  if (!idleWatch_) return;
  const std::uint64_t bytes = record_.FromClient + record_.ToClient;
  if (bytes != bytesAtLastTick_) {
    bytesAtLastTick_ = bytes;
    idleTicks_ = 0;
  } else if (++idleTicks_ > settings_->Keys.Listen.IdleTimeout.count()) {  // one tick more, as for the handshake
    End(CloseReason::IdleTimeout);
  }
}

}  // namespace pellaquin
