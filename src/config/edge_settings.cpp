/*
 * Checks the PROXY header and port sharing settings of a tunnel's two sides, stopping at the first
 * wrong key, and maps "send-proxy" to its enum value.
 */
#include "config/edge_settings.h"

#include "config/setting_error.h"

namespace pellaquin {
ProxyVersion SendProxyOf(const TCPConnect& connect) {
  const auto& version = connect.SendProxy.Value;
  if (version == "v1") return ProxyVersion::V1;
  if (version == "v2") return ProxyVersion::V2;
  // An unset key, a value of the wrong type and an unknown text such as "v3" all end here, so
  // CheckEdgeConnect also needs IsSet() to tell off from wrong.
  return ProxyVersion::Off;
}

Error CheckEdgeListen(const TCPListen& listen) {
  if (Error err = CheckTrueOrFalse("accept-proxy", listen.AcceptProxy)) return err;
  if (Error err = CheckNetworks("accept-proxy-from", listen.AcceptProxyFrom)) return err;
  // Networks to trust without a header to read would protect nothing, silently.
  if (listen.AcceptProxyFrom.IsSet() && !listen.AcceptProxy.Value.value_or(false)) {
    return Error("accept-proxy-from: needs \"accept-proxy\": true");
  }
  if (Error err = CheckTrueOrFalse("dial-after-handshake", listen.DialAfterHandshake)) return err;
  return CheckTrueOrFalse("reuse-port", listen.ReusePort);
}

Error CheckEdgeConnect(const TCPConnect& connect) {
  const TextSetting& setting = connect.SendProxy;
  if (!setting.IsSet() || SendProxyOf(connect) != ProxyVersion::Off) return {};
  return InvalidSetting("send-proxy", GivenText(setting), "\"v1\" or \"v2\"");
}

}  // namespace pellaquin
