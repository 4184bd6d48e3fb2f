#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ip_network.h"
#include "base/proxy_header.h"
#include "tunnel/connection/backend_pool.h"
#include "tunnel/connection/routes.h"
#include "tunnel/connection/tunnel_settings.h"
#include "tunnel/engine/deadline_sweep.h"
#include "tunnel/engine/stream.h"
#include "tunnel/observe/connection_record.h"

namespace pellaquin {

// One accepted connection from accept to close: its two streams, its record
// and its deadlines. Shared by the steps that run on it (handleConn, then
// the relay's two directions) and owned by none of them alone; it lives on
// the io_context of its client socket.
class Connection final : public SweepEntry {
 public:
  // A connection of the tunnel `settings` belong to, holding a slot under
  // its limit. One on a listener shared by name, before its hello names the
  // tunnel (`awaitsHello`), runs with the front tunnel's settings and holds
  // a slot of it, shows among its open connections, and counts as accepted
  // in the tunnel Assign gives it, or in the front one if it ends before.
  Connection(Stream client, std::shared_ptr<const TunnelSettings> settings, ConnectionSlot slot,
             bool awaitsHello = false);
  ~Connection();

  const TunnelSettings& Settings() const { return *settings_; }
  Stream& Client() { return client_; }
  std::optional<Stream>& Backend() { return backend_; }
  ConnectionRecord& Record() { return record_; }

  // The tunnel the client's hello picked: its settings, counts, limit and
  // handshake time-out apply from now on. False when it had no slot left:
  // the connection has ended.
  bool Assign(const Route& route);

  // Records the address of the backend just dialed, for the access log.
  void NoteBackend(const SocketAddress& dialed);
  // Counts the connection among its backend's open ones until it ends.
  void HoldLease(BackendLease lease) { lease_ = std::move(lease); }

  // The addresses a PROXY header from the front gave: from now on they are
  // the client's, for the access log and for the header the backend gets.
  void NoteProxiedClient(const ProxyAddresses& addresses);

  // Whether the client's own address (never one a PROXY header gave) is in
  // one of these networks; false when the connection has broken.
  bool PeerIn(const std::vector<IpNetwork>& networks);

  // A client of a Unix socket that no PROXY header gave an address: the
  // header to the backend tells no addresses.
  bool ClientUnaddressed() const;
  // The client's address and the one it reached, as a PROXY header to the
  // backend tells them; nothing when the connection has broken.
  std::optional<ProxyAddresses> ClientAddresses();

  // What the client sends first (a PROXY header, its hello, its TLS
  // handshake) must all be there within the tunnel's handshake time-out of
  // the accept, one deadline for them all; past it, the connection ends for
  // the reason last given to ExpireAs (ClientHandshakeTimeout at first).
  // The time a dial holds the client up is not counted against it.
  void StartHandshakeDeadline();
  void ExpireAs(CloseReason reason) { handshakeExpiry_ = reason; }
  void HoldHandshakeDeadline(bool held) { handshakeHeld_ = held; }
  void StopHandshakeDeadline();
  // From now on nothing moving either way for the idle time-out ends it.
  void StartIdleWatch();

  // Ends the connection for this reason (unless it already has one): both
  // streams close, which ends every step waiting on them at once.
  void End(CloseReason reason);

 private:
  void OnTick(std::uint32_t now) override;
  void noteAddresses(const AccessLog& log);
  void joinTunnel();
  void endHelloWait();
  void watchHandshake();

  std::shared_ptr<const TunnelSettings> settings_;
  ConnectionSlot slot_;
  DeadlineSweep& sweep_;
  Stream client_;
  std::optional<Stream> backend_;
  BackendLease lease_;
  ConnectionRecord record_;
  std::unique_ptr<ProxyAddresses> proxied_;  // from a PROXY header; null when none came
  std::uint32_t handshakeFrom_ = 0;  // sweep tick of the accept, moved on while a dial holds the client
  CloseReason handshakeExpiry_ = CloseReason::ClientHandshakeTimeout;
  bool handshakeWatch_ = false;
  bool handshakeHeld_ = false;
  bool awaitsHello_ = false;  // shown among the front tunnel's open connections until Assign
  std::uint32_t idleTicks_ = 0;
  std::uint64_t bytesAtLastTick_ = 0;
  bool idleWatch_ = false;
  bool logged_ = false;  // the access log takes its record when it ends
  bool counted_ = false;  // counted as accepted in its tunnel's metrics
};

}  // namespace pellaquin
