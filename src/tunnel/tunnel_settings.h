#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_network.h"
#include "config/edge_settings.h"
#include "config/records.h"
#include "tunnel/access_log.h"
#include "tunnel/metrics.h"
#include "tls/client_context.h"
#include "tls/server_context.h"

namespace pellaquin {

class ConnectionCensus;

// What watches a tunnel's connections from outside it; each is null when off.
struct TunnelObservers {
  AccessLog* Log = nullptr;
  std::shared_ptr<TunnelMetrics> Metrics;  // kept by the connections that count in it
  ConnectionCensus* Census = nullptr;      // the process's count of open connections
};

// What a tunnel's connections need, built once when the tunnel starts and
// shared read-only with every connection, which keeps the one it started
// with. Holds no key text or pass phrase: those end in the TLS contexts.
struct TunnelSettings {
  std::string Name;                  // "<listen -> connect>", for messages
  TCPConnect Dial;                   // the backend, without certificate material
  std::unique_ptr<ServerTls> Server;  // a TLS listener
  std::unique_ptr<ClientTls> Client;  // TLS towards the backend
  std::vector<std::string> ServerNames;  // in lower case; none: every name its address gets
  std::int64_t HandshakeTimeout = 0;  // seconds from accept to the end of the client's handshake; 0: none
  bool AcceptProxy = false;           // a PROXY header from the front comes first
  std::vector<IpNetwork> ProxyFrom;   // the peers whose PROXY header is believed; none: any peer
  bool DialAfterHandshake = false;    // the backend is dialed once the client's handshake succeeded
  ProxyVersion SendProxy = ProxyVersion::Off;  // the header the backend gets
  std::int64_t IdleTimeout = 0;       // seconds; 0: none
  std::int64_t MaxConnections = 0;    // 0: no limit
  TunnelObservers Observers;          // the process's access log, this tunnel's counts
};

// A TLS client has this long to finish its handshake unless the tunnel says otherwise.
inline constexpr std::int64_t kDefaultHandshakeTimeout = 60;

// Why a tunnel's settings could not be built: the status message a start-up
// prints (the tunnel's name fills its %s) and the error. An invalid custom
// text is the configuration's fault and ends a start-up (status 2); any
// other failure keeps only this tunnel from starting.
struct SettingsFailure {
  const char* Heading;
  Error Err;
  bool Invalid = false;
};

// Builds the settings of a tunnel whose limits were checked, its
// connections watched by `observers`. Warnings are those of the TLS sides.
// Settings that replace others on a reload take over their session ticket
// keys, so that clients resume across it, and their fetched OCSP responses.
std::expected<std::shared_ptr<const TunnelSettings>, SettingsFailure> BuildTunnelSettings(
    const Tunnel& tunnel, TunnelObservers observers, const TunnelSettings* replacing = nullptr);

// The count of a tunnel's open connections, against its limit. Shared by
// the accept loop and its connections, which may end on any thread; kept
// across reloads, which may change the limit.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::int64_t limit) : limit_(limit) {}

  // Connections already open stay open under a lower limit.
  void SetLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

  // Takes a slot: none when the tunnel is at its limit; without a limit
  // nothing is counted, so nothing shared is written per connection.
  enum class Taken { None, Counted, Uncounted };
  Taken TryTake();
  // Gives back a counted slot.
  void Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> limit_;  // 0: none
  std::atomic<std::int64_t> taken_{0};
};

// One connection's slot, given back when the connection closes.
class ConnectionSlot {
 public:
  // Takes a slot; Held() is false when the tunnel had none left.
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> slots) : taken_(slots->TryTake()) {
    if (taken_ == ConnectionSlots::Taken::Counted) slots_ = std::move(slots);
  }
  // Counted against no tunnel: a connection whose tunnel is not known yet.
  ConnectionSlot() : taken_(ConnectionSlots::Taken::Uncounted) {}
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    Release();
    taken_ = other.taken_;
    slots_ = std::move(other.slots_);
    return *this;
  }
  ~ConnectionSlot() { Release(); }

  bool Held() const { return taken_ != ConnectionSlots::Taken::None; }
  void Release() {
    if (slots_) slots_->Give();
    slots_.reset();
  }

 private:
  ConnectionSlots::Taken taken_;
  std::shared_ptr<ConnectionSlots> slots_;  // set while a counted slot is held
};

}  // namespace pellaquin
