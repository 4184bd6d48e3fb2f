#include "tunnel/connection.h"

#include <algorithm>

namespace pellaquin {
namespace {

asio::io_context& contextOf(asio::ip::tcp::socket& socket) {
  return static_cast<asio::io_context&>(socket.get_executor().context());
}

std::string peerText(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "";
  const std::string host = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

}  // namespace

Connection::Connection(Stream client, std::shared_ptr<const TunnelSettings> settings, ConnectionSlot slot)
    : settings_(std::move(settings)),
      slot_(std::move(slot)),
      sweep_(DeadlineSweep::Of(contextOf(client.Socket()))),
      client_(std::move(client)) {
  record_.Accepted = std::chrono::system_clock::now();
  record_.Started = ConnectionRecord::Clock::now();
  record_.Client = peerText(client_.Socket());
}

Connection::~Connection() { sweep_.Unwatch(*this); }

void Connection::StartHandshakeDeadline() {
  if (settings_->HandshakeTimeout <= 0) return;
  // The sweep ticks once a second, and the first tick may come at once: one
  // tick more keeps the deadline from coming early.
  const auto seconds = static_cast<std::uint32_t>(std::min<std::int64_t>(settings_->HandshakeTimeout, 1u << 30));
  handshakeDeadline_ = sweep_.Now() + seconds + 1;
  sweep_.Watch(*this);
}

void Connection::StopHandshakeDeadline() {
  handshakeDeadline_ = 0;
  if (!idleWatch_) sweep_.Unwatch(*this);
}

void Connection::StartIdleWatch() {
  if (settings_->IdleTimeout <= 0) return;
  idleWatch_ = true;
  sweep_.Watch(*this);
}

void Connection::End(CloseReason reason) {
  record_.End(reason);
  // Free before the sockets close: whoever sees them close may connect again at once.
  slot_.Release();
  sweep_.Unwatch(*this);
  if (backend_) backend_->Close();
  client_.Close();
}

void Connection::OnTick(std::uint32_t now) {
  if (handshakeDeadline_ != 0 && now >= handshakeDeadline_) {
    End(CloseReason::ClientHandshakeTimeout);
    return;
  }
  if (!idleWatch_) return;
  const std::uint64_t bytes = record_.FromClient + record_.ToClient;
  if (bytes != bytesAtLastTick_) {
    bytesAtLastTick_ = bytes;
    idleTicks_ = 0;
  } else if (++idleTicks_ > settings_->IdleTimeout) {  // one tick more, as for the handshake
    End(CloseReason::IdleTimeout);
  }
}

}  // namespace pellaquin
