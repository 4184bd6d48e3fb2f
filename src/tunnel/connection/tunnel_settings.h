#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/setting_error.h"
#include "config/tunnel_keys.h"
#include "tls/client_context.h"
#include "tls/server_context.h"
#include "tunnel/connection/backend_pool.h"
#include "tunnel/observe/access_log.h"
#include "tunnel/observe/metrics.h"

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
  TunnelKeys Keys;                    // the tunnel's keys, checked
  std::unique_ptr<ServerTls> Server;  // a TLS listener
  std::unique_ptr<ClientTls> Client;  // TLS towards the backend
  std::shared_ptr<BackendPool> Pool;  // where the tunnel has several backends: which is up, who gets the next client
  TunnelObservers Observers;          // the process's access log, this tunnel's counts
};

// Builds the settings of a tunnel whose keys were checked, its connections
// watched by `observers`. Warnings are those of the TLS sides. Settings
// that replace others on a reload take over their session ticket keys, so
// that clients resume across it, their fetched OCSP responses, and the
// health and counts of the backends they keep. A listener with "acme"
// entries presents the certificates of `acme`. An
// invalid custom text fails as an invalid setting; any other failure keeps
// only this tunnel from starting.
std::expected<std::shared_ptr<const TunnelSettings>, SettingFailure> BuildTunnelSettings(
    const Tunnel& tunnel, TunnelObservers observers, const TunnelSettings* replacing = nullptr,
    const AcmeListening& acme = {});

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
