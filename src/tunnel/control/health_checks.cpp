#include "tunnel/control/health_checks.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "tunnel/connection/dialer.h"
#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {

// One backend's checks; runs and stops on the checks' context.
struct HealthChecks::Loop {
  Loop(asio::io_context& context, std::shared_ptr<const TunnelSettings> held, std::size_t backend)
      : timer(context), settings(std::move(held)), index(backend) {}
  asio::steady_timer timer;
  std::shared_ptr<const TunnelSettings> settings;
  const std::size_t index;
  bool stopped = false;

  static asio::awaitable<void> Run(std::shared_ptr<Loop> loop) {
    const TunnelSettings& settings = *loop->settings;
    BackendPool& pool = *settings.Pool;
    const HealthCheckKeys& health = *settings.Keys.Connect.Health;
    while (!loop->stopped) {
      const auto dialed = co_await Dial(pool.Backend(loop->index), health.Timeout, settings.Client.get());
      if (loop->stopped) break;
      pool.Checked(loop->index, dialed ? nullptr : &dialed.error());
      loop->timer.expires_after(health.Interval);
      co_await loop->timer.async_wait(kNoThrow);
    }
  }
};

std::unique_ptr<HealthChecks> HealthChecks::Start(asio::io_context& context,
                                                  std::shared_ptr<const TunnelSettings> settings) {
  if (!settings->Pool || !settings->Keys.Connect.Health) return nullptr;
  auto checks = std::unique_ptr<HealthChecks>(new HealthChecks(context));
  for (std::size_t i = 0; i < settings->Pool->Size(); ++i) {
    auto loop = std::make_shared<Loop>(context, settings, i);
    checks->loops_.push_back(loop);
    asio::co_spawn(context, Loop::Run(std::move(loop)), ReportEscaped);
  }
  return checks;
}

HealthChecks::~HealthChecks() {
  asio::post(context_, [loops = std::move(loops_)] {
    for (const auto& loop : loops) {
      loop->stopped = true;
      loop->timer.cancel();
    }
  });
}

}  // namespace pellaquin
