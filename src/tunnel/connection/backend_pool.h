#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/tunnel_keys.h"
#include "tunnel/connection/dialer.h"
#include "tunnel/observe/backend_state.h"

namespace pellaquin {

// A client's hold on the backend it was sent to: counted among the
// backend's open connections until it is given back.
class BackendLease {
 public:
  BackendLease() = default;
  explicit BackendLease(std::shared_ptr<BackendState> state) : state_(std::move(state)) {
    state_->Open.fetch_add(1, std::memory_order_relaxed);
  }
  BackendLease(BackendLease&&) noexcept = default;
  BackendLease& operator=(BackendLease&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BackendLease() { release(); }

 private:
  void release() {
    if (state_) state_->Open.fetch_sub(1, std::memory_order_relaxed);
    state_.reset();
  }
  std::shared_ptr<BackendState> state_;
};

// The backends of a tunnel with several: which one a client is sent to,
// and which are up. Shared by the tunnel's connections and its health
// checks, on any thread.
//
// Without health checks only clients' dials count: `kPassiveFall` failures
// in a row take a backend down, and a client may try it again every
// `kPassiveRetry`; one success brings it up. With them, checks bring a
// backend up and take it down by their rise and fall, and failed client
// dials count as failed checks.
class BackendPool {
 public:
  static constexpr std::int64_t kPassiveFall = 3;
  static constexpr std::chrono::seconds kPassiveRetry{10};

  // The pool of a tunnel's backends; those of `replacing` (the tunnel's
  // pool before a reload) that stay keep their state.
  BackendPool(const TunnelKeys& keys, const BackendPool* replacing);

  std::size_t Size() const { return backends_.size(); }
  const BackendKeys& Backend(std::size_t index) const { return backends_[index]; }
  const std::vector<std::shared_ptr<BackendState>>& States() const { return states_; }

  // The next backend for a client in balance order, among those it has not
  // `tried` (marked here); none when it has tried every one it may. Only
  // backends up get clients, unless none is: then every backend does.
  std::optional<std::size_t> Pick(std::vector<bool>& tried);
  BackendLease Lease(std::size_t index) const { return BackendLease(states_[index]); }

  // A client's dial to the backend ended: its failure, or null.
  void Dialed(std::size_t index, const DialFailure* failure);
  // A health check of the backend ended: its failure, or null.
  void Checked(std::size_t index, const DialFailure* failure);

 private:
  bool available(std::size_t index, BackendState::Clock::time_point now) const;
  std::size_t roundRobin(const std::vector<bool>& candidates);
  std::size_t leastConnections(const std::vector<bool>& candidates);
  void note(std::size_t index, const DialFailure* failure, bool byCheck);
  void failed(std::size_t index, const Error& err);
  void succeeded(std::size_t index, bool byCheck);

  const std::string tunnel_;  // its name, for the status lines
  const std::vector<BackendKeys> backends_;
  const Balance balance_;
  const std::optional<HealthCheckKeys> health_;
  std::vector<std::shared_ptr<BackendState>> states_;

  std::mutex mutex_;  // the balancing's state below
  std::vector<std::int64_t> current_;  // round-robin: each backend's current weight
  std::size_t next_ = 0;               // least-connections: where ties start
};

}  // namespace pellaquin
