#include "tunnel/run_tunnels.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>

#include "base/format.h"
#include "base/status.h"
#include "config/secrets.h"
#include "platform/service_notify.h"
#include "tunnel/access_log.h"
#include "tunnel/engine.h"
#include "tunnel/memory_return.h"
#include "tunnel/metrics.h"
#include "tunnel/metrics_server.h"
#include "tunnel/process_signals.h"
#include "tunnel/task_report.h"
#include "tunnel/tunnel_start.h"

namespace pellaquin {
namespace {

void printPid() {
  const char* format =
      monoOutput ? "\nPellaQuin PID: %d\n" : "\n\033[38;5;27;1mPellaQuin PID: \033[0m\033[38;5;13m%d\033[0m\n";
  WriteStdout(Format(format, {::getpid()}));
}

// The service manager learns that the process is ready once every tunnel
// that can listen does.
void notifyReady(std::int64_t listening, std::int64_t total) {
  NotifyService(Format("READY=1\nSTATUS=%d of %d tunnels listening", {listening, total}));
}

}  // namespace

void RunTunnels(Config& config, const RunOptions& options) {
  if (options.ShowPid) printPid();
  Engine engine(Engine::UsableProcessors());
  EndOnSignals(engine.Next());

  // These live as long as the process: this function never returns. The log
  // opens before the tunnels start, so that a warning about it comes first.
  const std::unique_ptr<AccessLog> log = AccessLog::Open(config);
  if (log) ReopenOnSignal(engine.Next(), *log);
  const std::unique_ptr<Metrics> metrics =
      Metrics::Create(config, {options.Version, options.Build}, engine.Threads(), log.get());
  if (metrics) StartMetricsServer(engine.Next(), *metrics);
  const std::vector<Tunnel> none;
  const std::vector<Tunnel>& tunnels = config.Tunnels ? *config.Tunnels : none;
  TunnelStarts starts(tunnels.size(), notifyReady);
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const TunnelObservers observers{log.get(), metrics ? &metrics->ForTunnel(i) : nullptr};
    // Each task keeps a copy of its tunnel, made here.
    asio::co_spawn(engine.Next(), initTunnel(tunnels[i], engine, starts, observers), ReportEscaped);
  }
  WipeSecrets(config);
  StartMemoryReturn(engine.Next());
  OutputError(false, 0, monoOutput, "Start successfully.");
  starts.Launched();
  engine.Run();
}

}  // namespace pellaquin
