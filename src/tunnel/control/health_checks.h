#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "tunnel/connection/tunnel_settings.h"
#include "tunnel/control/background_loops.h"

namespace pellaquin {

// Dials each backend of a tunnel with "health-check" every interval, as a
// client's connection would be (TCP, and the TLS handshake with its
// checks when the tunnel dials with TLS; with "send-proxy", a PROXY header
// that names no client), and tells its pool how it went.
// Starts the checks of the settings' backends on `context`; null when the
// tunnel has none. The checks hold the settings while they run, and stop
// when the result goes.
std::unique_ptr<BackgroundLoops> StartHealthChecks(asio::io_context& context,
                                                   std::shared_ptr<const TunnelSettings> settings);

}  // namespace pellaquin
