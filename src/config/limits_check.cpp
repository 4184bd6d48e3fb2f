#include "config/limits_check.h"

#include "base/status.h"
#include "config/edge_settings.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

Error checkSetting(const char* key, const IntSetting& setting) {
  if (!setting.IsSet() || (setting.Value && *setting.Value >= 0)) return {};
  return InvalidSetting(key, GivenText(setting), "a whole number of 0 or more");
}

}  // namespace

Error CheckListenLimits(const TCPListen& listen) {
  if (Error err = checkSetting("handshake-timeout", listen.HandshakeTimeout)) return err;
  if (Error err = checkSetting("idle-timeout", listen.IdleTimeout)) return err;
  return checkSetting("max-connections", listen.MaxConnections);
}

void CheckTunnelLimits(const Config& config) {
  for (const Tunnel& tunnel : config.Tunnels.value_or(std::vector<Tunnel>{})) {
    Error listen = CheckListenLimits(tunnel.Listen);
    if (!listen) listen = CheckEdgeListen(tunnel.Listen);
    if (listen) Abort(kExitBadContent, listen, "Tunnel %s listen settings is invalid.", {tunnel.Name()});
    if (Error err = CheckEdgeConnect(tunnel.Connect)) {
      Abort(kExitBadContent, err, "Tunnel %s connect settings is invalid.", {tunnel.Name()});
    }
  }
}

}  // namespace pellaquin
