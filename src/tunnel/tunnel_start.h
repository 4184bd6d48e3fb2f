#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>

#include "config/records.h"
#include "tunnel/access_log.h"
#include "tunnel/engine.h"

namespace pellaquin {

// A tunnel's task: builds its settings, opens its listener and accepts for
// ever, handing each connection to the next context of the engine; its
// connections go to `log` unless it is null. A tunnel that cannot start is
// reported and counted off `activeTunnels`; the last one to fail ends the
// process (status 4).
asio::awaitable<void> initTunnel(Tunnel tunnel, Engine& engine, std::atomic<std::int64_t>& activeTunnels,
                                 AccessLog* log);

}  // namespace pellaquin
