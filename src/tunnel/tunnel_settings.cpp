#include "tunnel/tunnel_settings.h"

#include "base/status.h"

namespace pellaquin {

Result<std::shared_ptr<const TunnelSettings>> BuildTunnelSettings(const Tunnel& tunnel, TunnelObservers observers) {
  auto settings = std::make_shared<TunnelSettings>();
  settings->Name = tunnel.Name();
  if (tunnel.Connect.ConnectTLS) {
    auto client = ClientTls::Build(tunnel);
    if (!client) Abort(kExitBadContent, client.error(), "Tunnel %s connect settings is invalid.", {settings->Name});
    settings->Client = std::move(*client);
  }
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto server = ServerTls::Build(tunnel);
    if (!server) return Fail(server.error());
    settings->Server = std::move(*server);
  }
  settings->AcceptProxy = tunnel.Listen.AcceptProxy.Value.value_or(false);
  if (settings->Server || settings->AcceptProxy) {
    settings->HandshakeTimeout = tunnel.Listen.HandshakeTimeout.Value.value_or(kDefaultHandshakeTimeout);
  }
  settings->SendProxy = SendProxyOf(tunnel.Connect);
  settings->Dial = tunnel.Connect;
  settings->Dial.Certs.reset();
  settings->Dial.CADatas.reset();
  settings->IdleTimeout = tunnel.Listen.IdleTimeout.Value.value_or(0);
  settings->MaxConnections = tunnel.Listen.MaxConnections.Value.value_or(0);
  settings->Observers = observers;
  return settings;
}

bool ConnectionSlots::TryTake() {
  if (limit_ == 0) return true;
  std::int64_t taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken >= limit_) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return true;
}

void ConnectionSlots::Give() {
  if (limit_ != 0) taken_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace pellaquin
