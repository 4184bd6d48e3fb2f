#include "config/edge_settings.h"

#include "config/setting_error.h"

namespace pellaquin {
namespace {

Error checkFlag(const char* key, const FlagSetting& setting) {
  if (setting.Invalid.empty()) return {};
  return InvalidSetting(key, setting.Invalid, "true or false");
}

}  // namespace

ProxyVersion SendProxyOf(const TCPConnect& connect) {
  const auto& version = connect.SendProxy.Value;
  if (version == "v1") return ProxyVersion::V1;
  if (version == "v2") return ProxyVersion::V2;
  return ProxyVersion::Off;
}

Error CheckEdgeListen(const TCPListen& listen) {
  if (Error err = checkFlag("accept-proxy", listen.AcceptProxy)) return err;
  return checkFlag("reuse-port", listen.ReusePort);
}

Error CheckEdgeConnect(const TCPConnect& connect) {
  const TextSetting& setting = connect.SendProxy;
  if (!setting.IsSet() || SendProxyOf(connect) != ProxyVersion::Off) return {};
  return InvalidSetting("send-proxy", GivenText(setting), "\"v1\" or \"v2\"");
}

}  // namespace pellaquin
