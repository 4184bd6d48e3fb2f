#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>

#include "config/records.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_settings.h"

namespace pellaquin {

// A tunnel's task: builds its settings, opens its listener and accepts for
// ever, handing each connection to the next context of the engine; its
// connections are watched by `observers`, and its metrics (when on) learn
// that it listens. A tunnel that cannot start is reported and counted off
// `activeTunnels`; the last one to fail ends the process (status 4).
asio::awaitable<void> initTunnel(Tunnel tunnel, Engine& engine, std::atomic<std::int64_t>& activeTunnels,
                                 TunnelObservers observers);

}  // namespace pellaquin
