#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "tunnel/connection/backend_pool.h"
#include "tunnel/connection/dialer.h"
#include "tunnel/connection/tunnel_settings.h"

namespace pellaquin {

// What dialing a client's backend gave.
struct BackendDial {
  std::expected<Stream, DialFailure> Result;
  const BackendKeys* To = nullptr;  // the backend relayed to
  BackendLease Lease;               // of that backend, where the tunnel has several
  std::uint32_t Attempts = 1;       // backends dialed
};

// Dials a client's backend: the tunnel's one backend, once; or, with
// several, one after another in balance order until one answers or the
// retries run out, the failure then being the last one's. No other backend
// is tried for a client whose connection has ended meanwhile (`record`).
asio::awaitable<BackendDial> DialForClient(const TunnelSettings& settings, const ConnectionRecord& record);

}  // namespace pellaquin
