#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "tunnel/connection/tunnel_settings.h"

namespace pellaquin {

// Dials each backend of a tunnel with "health-check" every interval, as a
// client's connection would be (TCP, and the TLS handshake with its
// checks when the tunnel dials with TLS), and tells its pool how it went.
class HealthChecks {
 public:
  // Starts the checks of the settings' backends on `context`; null when
  // the tunnel has none. The checks hold the settings while they run.
  static std::unique_ptr<HealthChecks> Start(asio::io_context& context, std::shared_ptr<const TunnelSettings> settings);
  // Stops the checks: none starts after this; one under way ends by its time-out.
  ~HealthChecks();

 private:
  struct Loop;
  explicit HealthChecks(asio::io_context& context) : context_(context) {}

  asio::io_context& context_;
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace pellaquin
