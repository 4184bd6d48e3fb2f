/*
 * Turns a tunnel's configuration into the settings its connections share, and counts its open
 * connections against a limit. BuildTunnelSettings parses the keys, builds the TLS side each of
 * them asks for, then the backend pool, and returns at the first failure, so a partly built result
 * never gets out.
 */
#include "tunnel/connection/tunnel_settings.h"

namespace pellaquin {

std::expected<std::shared_ptr<const TunnelSettings>, SettingFailure> BuildTunnelSettings(
    const Tunnel& tunnel, TunnelObservers observers, const TunnelSettings* replacing, const AcmeListening& acme) {
  auto keys = ParseTunnel(tunnel);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const TunnelMaterial material = MaterialOf(tunnel);
  auto settings = std::make_shared<TunnelSettings>();
  const std::string& name = keys->Name;
  const TunnelMetrics* metrics = observers.Metrics.get();  // counts refusals where metrics are served
  if (keys->Connect.Tls) {
    auto client = ClientTls::Build(*keys, material.Connect, metrics ? metrics->BackendsRevoked() : nullptr);
    if (!client) return std::unexpected(SettingFailure{kConnectHeading, name, client.error()});
    settings->Client = std::move(*client);
  }
  if (keys->Listen.Tls) {
    auto server = ServerTls::Build(*keys, material, metrics ? metrics->OcspRefused() : nullptr,
                                   metrics ? metrics->ClientsRevoked() : nullptr, acme);
    // Tested before the general failure below, which would otherwise report a bad custom text as a
    // failed start.
    if (!server && server.error().InvalidCustom) {
      return std::unexpected(SettingFailure{kListenHeading, name, server.error().Err});
    }
    if (!server) return std::unexpected(SettingFailure{"Failed to start tunnel: %s.", name, server.error().Err, false});
    // Null on a first start, and without a Server when the replaced settings had no TLS listener.
    if (replacing && replacing->Server) {
      (*server)->KeepTicketKeys(*replacing->Server);
      (*server)->KeepFetchedStaples(*replacing->Server);
    }
    settings->Server = std::move(*server);
  }
  if (keys->Connect.Pooled) settings->Pool = std::make_shared<BackendPool>(*keys, replacing ? replacing->Pool.get() : nullptr);
  // Moved only now: name refers into keys, and the steps above read both.
  settings->Keys = std::move(*keys);
  settings->Observers = std::move(observers);
  return settings;
}

ConnectionSlots::Taken ConnectionSlots::TryTake() {
  const std::int64_t limit = limit_.load(std::memory_order_relaxed);
  // A connection let in here stays uncounted even if a limit is set later, so it never gives back
  // a slot.
  if (limit == 0) return Taken::Uncounted;
  std::int64_t taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken >= limit) return Taken::None;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return Taken::Counted;
}

}  // namespace pellaquin
