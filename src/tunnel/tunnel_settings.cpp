/*
 * Turns a tunnel's configuration into the settings its connections share, and counts those
 * connections against a limit. The TLS sides are built first, as only they can fail, and a failure
 * returns before the rest is filled in. Optional values that are absent get their defaults here.
 */
#include "tunnel/tunnel_settings.h"

#include "base/text.h"

namespace pellaquin {

std::expected<std::shared_ptr<const TunnelSettings>, SettingsFailure> BuildTunnelSettings(
    const Tunnel& tunnel, TunnelObservers observers, const TunnelSettings* replacing) {
  auto settings = std::make_shared<TunnelSettings>();
  settings->Name = tunnel.Name();
  if (tunnel.Connect.ConnectTLS) {
    auto client = ClientTls::Build(tunnel);
    if (!client) return std::unexpected(SettingsFailure{"Tunnel %s connect settings is invalid.", client.error(), true});
    settings->Client = std::move(*client);
  }
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto server = ServerTls::Build(tunnel, observers.Metrics ? observers.Metrics->OcspRefused() : nullptr);
    if (!server && server.error().InvalidCustom) {
      return std::unexpected(SettingsFailure{"Tunnel %s listen settings is invalid.", server.error().Err, true});
    }
    if (!server) return std::unexpected(SettingsFailure{"Failed to start tunnel: %s.", server.error().Err});
    if (replacing && replacing->Server) {
      (*server)->KeepTicketKeys(*replacing->Server);
      (*server)->KeepFetchedStaples(*replacing->Server);
    }
    settings->Server = std::move(*server);
  }
  for (const std::string& name : ItemsOf(tunnel.Listen.ServerNames.Value)) settings->ServerNames.push_back(AsciiLower(name));
  settings->AcceptProxy = tunnel.Listen.AcceptProxy.Value.value_or(false);
  for (const std::string& network : ItemsOf(tunnel.Listen.AcceptProxyFrom.Value)) {
    if (auto parsed = IpNetwork::Parse(network)) settings->ProxyFrom.push_back(*parsed);
  }
  settings->DialAfterHandshake = tunnel.Listen.DialAfterHandshake.Value.value_or(false);
  // Without TLS or a PROXY header there is nothing to wait for from the client first, so the
  // timeout stays 0, meaning none.
  if (settings->Server || settings->AcceptProxy) {
    settings->HandshakeTimeout = tunnel.Listen.HandshakeTimeout.Value.value_or(kDefaultHandshakeTimeout);
  }
  settings->SendProxy = SendProxyOf(tunnel.Connect);
  settings->Dial = tunnel.Connect;
  // The copy of the connect side would otherwise carry the certificate material along for as long
  // as the settings live.
  settings->Dial.Certs.reset();
  settings->Dial.CADatas.reset();
  settings->IdleTimeout = tunnel.Listen.IdleTimeout.Value.value_or(0);
  settings->MaxConnections = tunnel.Listen.MaxConnections.Value.value_or(0);
  settings->Observers = std::move(observers);
  return settings;
}

ConnectionSlots::Taken ConnectionSlots::TryTake() {
  const std::int64_t limit = limit_.load(std::memory_order_relaxed);
  if (limit == 0) return Taken::Uncounted;
  std::int64_t taken = taken_.load(std::memory_order_relaxed);
  // A failed exchange puts the current count into taken, so the limit is tested again before each
  // retry. With limit 2 and one slot taken, two threads may both read 1; one stores 2, the other
  // then sees 2 and gets None.
  do {
    if (taken >= limit) return Taken::None;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return Taken::Counted;
}

}  // namespace pellaquin
