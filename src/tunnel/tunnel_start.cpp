/*
 * Runs one tunnel as a coroutine, from its configuration to its accepted connections. initTunnel
 * builds the settings, opens the listener and reports the outcome once, then stays in acceptLoop,
 * which spawns a separate task for each client. Those tasks share the settings and one slot count.
 */
#include "tunnel/tunnel_start.h"

#include <asio/co_spawn.hpp>
#include <memory>

#include "base/status.h"
#include "config/secrets.h"
#include "tunnel/accept_backoff.h"
#include "tunnel/address.h"
#include "tunnel/connection_steps.h"
#include "tunnel/listener.h"
#include "tunnel/memory_return.h"
#include "tunnel/no_throw.h"
#include "tunnel/task_report.h"
#include "tunnel/tunnel_settings.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::string listenText,
                                 std::shared_ptr<const TunnelSettings> settings, Engine& engine) {
  auto slots = std::make_shared<ConnectionSlots>(settings->MaxConnections);
  AcceptBackoff backoff;
  for (;;) {
    // The context is picked before the accept because the new socket is bound to it; the
    // connection's task is then spawned on the same one.
    asio::io_context& context = engine.Next();
    auto [ec, client] = co_await acceptor.async_accept(context, kNoThrow);
    if (ec) {
      WarnError(AsioError("accept tcp " + listenText + ": accept", "", ec), "Failed to build connect from client: %s.",
                {settings->Name});
      // A failed accept does not end the tunnel. The loop pauses before it tries again, and the
      // next success resets the backoff.
      co_await backoff.Pause();
      continue;
    }
    backoff.Reset();
    NoteConnectionActivity();
    asio::co_spawn(context, handleConn(std::move(client), settings, slots), ReportEscaped);
  }
}

template <typename Side>
std::vector<CertificateInfo> certificatesOf(const std::unique_ptr<Side>& side) {
  return side ? side->LoadedCertificates() : std::vector<CertificateInfo>{};
}

void noteListening(TunnelMetrics& metrics, const TunnelSettings& settings) {
  metrics.Listening(certificatesOf(settings.Server), certificatesOf(settings.Client));
}

}  // namespace

asio::awaitable<void> initTunnel(Tunnel tunnel, Engine& engine, TunnelStarts& starts, TunnelObservers observers) {
  auto settings = BuildTunnelSettings(tunnel, observers);
  WipeSecrets(tunnel);  // the TLS contexts hold the keys now
  if (!settings) {
    starts.Failed(tunnel.Name(), settings.error());
    co_return;
  }
  // The listener is opened on the context that runs this coroutine. The cast holds only if the
  // task was spawned on an io_context.
  auto& context = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto acceptor = OpenListener(context, tunnel.Listen);
  if (!acceptor) {
    starts.Failed((*settings)->Name, acceptor.error());
    co_return;
  }
  if (observers.Metrics) noteListening(*observers.Metrics, **settings);
  // Must come before acceptLoop, which does not return in normal running; the start would
  // otherwise stay unsettled.
  starts.Started();
  co_await acceptLoop(std::move(*acceptor), HostPort(tunnel.Listen.Addr, tunnel.Listen.Port), std::move(*settings),
                      engine);
}

}  // namespace pellaquin
