#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/edge_settings.h"
#include "config/records.h"
#include "tunnel/access_log.h"
#include "tunnel/metrics.h"
#include "tls/client_context.h"
#include "tls/server_context.h"

namespace pellaquin {

// What watches a tunnel's connections from outside it; each is null when off.
struct TunnelObservers {
  AccessLog* Log = nullptr;
  TunnelMetrics* Metrics = nullptr;
};

// What a tunnel's connections need, built once when the tunnel starts and
// shared read-only with every connection, which keeps the one it started
// with. Holds no key text or pass phrase: those end in the TLS contexts.
struct TunnelSettings {
  std::string Name;                  // "<listen -> connect>", for messages
  TCPConnect Dial;                   // the backend, without certificate material
  std::unique_ptr<ServerTls> Server;  // a TLS listener
  std::unique_ptr<ClientTls> Client;  // TLS towards the backend
  std::int64_t HandshakeTimeout = 0;  // seconds, for the PROXY header and the TLS handshake each; 0: none
  bool AcceptProxy = false;           // a PROXY header from the front comes first
  ProxyVersion SendProxy = ProxyVersion::Off;  // the header the backend gets
  std::int64_t IdleTimeout = 0;       // seconds; 0: none
  std::int64_t MaxConnections = 0;    // 0: no limit
  TunnelObservers Observers;          // the process's access log, this tunnel's counts
};

// A TLS client has this long to finish its handshake unless the tunnel says otherwise.
inline constexpr std::int64_t kDefaultHandshakeTimeout = 60;

// Builds the settings of a tunnel whose limits were checked at start-up,
// its connections watched by `observers`. Warnings and fatal errors are
// those of the TLS sides; fails like a listener that cannot open when a TLS
// listener has no certificate.
Result<std::shared_ptr<const TunnelSettings>> BuildTunnelSettings(const Tunnel& tunnel, TunnelObservers observers);

// The count of a tunnel's open connections, against its limit. Shared by
// the accept loop and its connections, which may end on any thread.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::int64_t limit) : limit_(limit) {}

  // Takes a slot; false when the tunnel is at its limit.
  bool TryTake();
  void Give();

 private:
  const std::int64_t limit_;  // 0: none
  std::atomic<std::int64_t> taken_{0};
};

// One connection's slot, given back when the connection closes.
class ConnectionSlot {
 public:
  // Takes a slot; Held() is false when the tunnel had none left.
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> slots)
      : slots_(slots->TryTake() ? std::move(slots) : nullptr) {}
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { Release(); }

  bool Held() const { return slots_ != nullptr; }
  void Release() {
    if (slots_) slots_->Give();
    slots_.reset();
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;  // null when no slot was taken
};

}  // namespace pellaquin
