#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "tunnel/connection/tunnel_settings.h"

namespace pellaquin {

// Keeps the OCSP staples of a listener that fetches them ("ocsp": "auto")
// fresh: each certificate's response is fetched from the responder the
// certificate names, taken when it proves good, and fetched again at half
// its remaining validity; a responder that fails is asked again after a
// growing pause, while the last good response staples until it expires.
// Handshakes never wait for a fetch: until one succeeds nothing is stapled.
class OcspRefresh {
 public:
  // Starts the fetches of the settings' listener on `context`; null when
  // it does not fetch. The fetches hold the settings while they run.
  static std::unique_ptr<OcspRefresh> Start(asio::io_context& context, std::shared_ptr<const TunnelSettings> settings);
  // Stops the fetches: none starts after this; one under way ends by its deadline.
  ~OcspRefresh();

 private:
  struct Loop;
  explicit OcspRefresh(asio::io_context& context) : context_(context) {}

  asio::io_context& context_;
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace pellaquin
