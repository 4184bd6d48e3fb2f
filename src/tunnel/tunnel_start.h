#pragma once

#include <asio/awaitable.hpp>

#include "config/records.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/tunnel_starts.h"

namespace pellaquin {

// A tunnel's task: builds its settings, opens its listener and accepts for
// ever, handing each connection to the next context of the engine; its
// connections are watched by `observers`, and its metrics (when on) learn
// that it listens. Whether it listens or cannot start is settled in `starts`.
asio::awaitable<void> initTunnel(Tunnel tunnel, Engine& engine, TunnelStarts& starts, TunnelObservers observers);

}  // namespace pellaquin
