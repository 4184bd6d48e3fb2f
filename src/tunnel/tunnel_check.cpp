/*
 * Builds the settings of each configured tunnel as a trial, opening no listener, and reports every
 * result to a TunnelStarts before wiping the configuration's secrets.
 */
#include "tunnel/tunnel_check.h"

#include "config/secrets.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/tunnel_starts.h"

namespace pellaquin {

void CheckTunnels(Config& config) {
  if (config.Tunnels) {
    TunnelStarts starts(config.Tunnels->size(), nullptr);
    for (const Tunnel& tunnel : *config.Tunnels) {
      if (auto settings = BuildTunnelSettings(tunnel, {})) {
        starts.Started();
      } else {
        starts.Failed(tunnel.Name(), settings.error());
      }
    }
  }
  WipeSecrets(config);
}

}  // namespace pellaquin
