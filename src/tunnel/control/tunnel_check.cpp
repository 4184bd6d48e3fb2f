/*
 * Rehearses a start: each tunnel's settings are built without observers, counted if they succeed
 * and dropped at once, with nothing opened.
 */
#include "tunnel/control/tunnel_check.h"

#include "config/secrets.h"
#include "tunnel/control/tunnel_set.h"

namespace pellaquin {

void CheckTunnels(Config& config) {
  const std::vector<Tunnel>& tunnels = ItemsOf(config.Tunnels);
  std::size_t started = 0;
  for (const Tunnel& tunnel : tunnels) started += BuildForStart(tunnel, {}) != nullptr;
  EndUnlessAnyStarted(tunnels.size(), started);
  WipeSecrets(config);
}

}  // namespace pellaquin
