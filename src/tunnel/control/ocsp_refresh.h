#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "tunnel/connection/tunnel_settings.h"
#include "tunnel/control/background_loops.h"

namespace pellaquin {

// Keeps the OCSP staples of a listener that fetches them ("ocsp": "auto")
// fresh: each certificate's response is fetched from the responder the
// certificate names, taken when it proves good, and fetched again at half
// its remaining validity; a responder that fails is asked again after a
// growing pause, while the last good response staples until it expires.
// Handshakes never wait for a fetch: until one succeeds nothing is stapled.
// Starts the fetches of the settings' listener on `context`; null when it
// does not fetch. The fetches hold the settings while they run, and stop
// when the result goes.
std::unique_ptr<BackgroundLoops> StartOcspRefresh(asio::io_context& context,
                                                  std::shared_ptr<const TunnelSettings> settings);

}  // namespace pellaquin
