/*
 * Each backend of the pool gets a coroutine that dials it, sends a PROXY header if one is
 * configured, reports the outcome to the pool and pauses for the interval. The coroutines share
 * the tunnel's settings and pool, and stop once the returned object is destroyed.
 */
#include "tunnel/control/health_checks.h"

#include "tunnel/connection/dialer.h"
#include "tunnel/connection/proxy_header_write.h"

namespace pellaquin {
namespace {

// One backend's checks.
struct CheckLoop : BackgroundLoops::Loop {
  CheckLoop(asio::io_context& context, std::shared_ptr<const TunnelSettings> held, std::size_t backend)
      : Loop(context), settings(std::move(held)), index(backend) {}
  const std::shared_ptr<const TunnelSettings> settings;
  const std::size_t index;

  static asio::awaitable<void> Run(std::shared_ptr<CheckLoop> loop) {
    // These references stay valid across suspensions because the coroutine's own `loop` holds the
    // settings.
    const TunnelSettings& settings = *loop->settings;
    BackendPool& pool = *settings.Pool;
    const HealthCheckKeys& health = *settings.Keys.Connect.Health;
    do {
      auto dialed = co_await Dial(pool.Backend(loop->index), health.Timeout, settings.Client.get());
      // The loops can be stopped while the dial is suspended; its result is then dropped, not
      // reported to the pool.
      if (loop->stopped) break;
      if (dialed) co_await greet(*dialed, settings.Keys.Connect.SendProxy);
      // Only the dial decides the outcome: null reports success, and a failed header write does
      // not count.
      pool.Checked(loop->index, dialed ? nullptr : &dialed.error());
    } while (co_await loop->Pause(health.Interval));
  }

  // A backend that reads a PROXY header first is told that the connection
  // carries no client, rather than left to log a missing header.
  static asio::awaitable<void> greet(Stream& backend, ProxyVersion version) {
    if (version == ProxyVersion::Off) co_return;
    const std::string header = ProxyHeaderOfOwnConnection(version);
    co_await backend.WriteAll(header.data(), header.size());
  }
};

}  // namespace

std::unique_ptr<BackgroundLoops> StartHealthChecks(asio::io_context& context,
                                                   std::shared_ptr<const TunnelSettings> settings) {
  if (!settings->Pool || !settings->Keys.Connect.Health) return nullptr;
  auto checks = std::make_unique<BackgroundLoops>(context);
  for (std::size_t i = 0; i < settings->Pool->Size(); ++i) {
    auto loop = std::make_shared<CheckLoop>(context, settings, i);
    checks->Spawn(loop, CheckLoop::Run(loop));
  }
  return checks;
}

}  // namespace pellaquin
