#include "tunnel/control/run_tunnels.h"

#include <unistd.h>

#include "base/format.h"
#include "base/status.h"
#include "config/acme_settings.h"
#include "config/secrets.h"
#include "platform/service_notify.h"
#include "tunnel/control/memory_return.h"
#include "tunnel/control/process_signals.h"
#include "tunnel/control/reloader.h"
#include "tunnel/control/tunnel_set.h"
#include "tunnel/engine/engine.h"
#include "tunnel/observe/access_log.h"
#include "tunnel/observe/connection_census.h"
#include "tunnel/observe/metrics.h"
#include "tunnel/observe/metrics_server.h"

namespace pellaquin {
namespace {

void printPid(bool mono) {
  const char* format =
      mono ? "\nPellaQuin PID: %d\n" : "\n\033[38;5;27;1mPellaQuin PID: \033[0m\033[38;5;13m%d\033[0m\n";
  WriteStdout(Format(format, {::getpid()}));
}

// The ACME work of a configuration with an "acme" object; its storage is
// made here, by the process that uses it (as the configured user).
std::unique_ptr<AcmeService> startAcme(const Config& config) {
  auto keys = AcmeKeysOf(config);
  if (!keys) return nullptr;
  const std::string storage = keys->Storage;
  auto service = AcmeService::Start(std::move(*keys));
  if (!service) Abort(kExitSystem, service.error(), "Failed to prepare the ACME storage directory %s.", {storage});
  return std::move(*service);
}

}  // namespace

void RunTunnels(Config& config, const RunOptions& options) {
  if (options.ShowPid) printPid(options.Mono);
  Engine engine(Engine::UsableProcessors());

  // These live as long as the process: this function never returns. The log
  // opens before the tunnels start, so that a warning about it comes first.
  const std::unique_ptr<AccessLog> log = AccessLog::Open(config);
  const std::unique_ptr<Metrics> metrics =
      Metrics::Create(config, {options.Version, options.Build}, engine.Threads(), log.get());
  if (metrics) StartMetricsServer(engine.Next(), *metrics);
  ConnectionCensus census(engine.Threads());
  const std::unique_ptr<AcmeService> acme = startAcme(config);
  TunnelSet tunnels(engine, {log.get(), nullptr, &census}, metrics.get(), acme.get());
  Reloader reloader(options.ConfigFile, tunnels, metrics.get(), config);
  ControlBySignals(engine.Control(), reloader, tunnels, census, log.get());

  // Nothing runs before the engine does: this comes before any tunnel's warning.
  Success("Start successfully.");
  const std::vector<Tunnel>& configured = ItemsOf(config.Tunnels);
  const std::size_t listening = tunnels.Start(configured);
  NotifyService(Format("READY=1\nSTATUS=%d of %d tunnels listening", {listening, configured.size()}));
  WipeSecrets(config);
  StartMemoryReturn(engine.Next(), census);
  engine.Run();
}

}  // namespace pellaquin
