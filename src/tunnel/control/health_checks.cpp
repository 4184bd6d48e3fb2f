#include "tunnel/control/health_checks.h"

#include "tunnel/connection/dialer.h"

namespace pellaquin {
namespace {

// One backend's checks.
struct CheckLoop : BackgroundLoops::Loop {
  CheckLoop(asio::io_context& context, std::shared_ptr<const TunnelSettings> held, std::size_t backend)
      : Loop(context), settings(std::move(held)), index(backend) {}
  const std::shared_ptr<const TunnelSettings> settings;
  const std::size_t index;

  static asio::awaitable<void> Run(std::shared_ptr<CheckLoop> loop) {
    const TunnelSettings& settings = *loop->settings;
    BackendPool& pool = *settings.Pool;
    const HealthCheckKeys& health = *settings.Keys.Connect.Health;
    do {
      const auto dialed = co_await Dial(pool.Backend(loop->index), health.Timeout, settings.Client.get());
      if (loop->stopped) break;
      pool.Checked(loop->index, dialed ? nullptr : &dialed.error());
    } while (co_await loop->Pause(health.Interval));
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
