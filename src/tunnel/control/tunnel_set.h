#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tunnel/connection/listening_tunnel.h"
#include "tunnel/connection/tunnel_settings.h"
#include "tunnel/control/acme_service.h"
#include "tunnel/control/health_checks.h"
#include "tunnel/control/ocsp_refresh.h"
#include "tunnel/engine/engine.h"
#include "tunnel/observe/metrics.h"

namespace pellaquin {

// One tunnel of the configuration in force.
struct RunningTunnel {
  std::string Key;     // its listening address and port as configured, and its server names: what a reload matches on
  std::string Digest;  // of its record as loaded, texts included: equal means unchanged
  ListenSocket Socket; // how its listener opens: address, port, reuse-port
  bool ByName = false; // it shares its address with the other tunnels there by name, and their listener
  std::shared_ptr<const TunnelSettings> Settings;  // null when it did not start
  std::shared_ptr<ConnectionSlots> Slots;         // its open connections against its limit
  std::shared_ptr<ListeningTunnel> Listener;      // null when it does not listen
  std::shared_ptr<TunnelMetrics> Metrics;         // null without metrics
  std::unique_ptr<BackgroundLoops> Ocsp;          // null unless its listener fetches OCSP responses
  std::unique_ptr<BackgroundLoops> Health;        // null unless it checks its backends' health
  std::vector<std::shared_ptr<ManagedCertificate>> Acme;  // its "acme" entries' certificates
};

// A tunnel's settings at start-up: invalid settings end the process (status
// 2); a tunnel that cannot start is reported and gives nothing, and the
// others go on.
std::shared_ptr<const TunnelSettings> BuildForStart(const Tunnel& tunnel, TunnelObservers observers,
                                                    const AcmeListening& acme = {});

// Ends the process (status 4) when there were tunnels and none started. A
// configuration without tunnels runs idle until a signal.
void EndUnlessAnyStarted(std::size_t tunnels, std::size_t started);

// What a reload does, worked out and built before anything changes.
struct ReloadPlan {
  enum class Kind { Keep, Change, Add };
  struct Step {
    Kind What;
    std::size_t Current = 0;  // the running tunnel kept or changed
    RunningTunnel Next;       // what a changed or added tunnel becomes
  };
  std::vector<Step> Steps;           // in the order of the new configuration
  std::vector<std::size_t> Removed;  // running tunnels the new one does not have
};

// What a reload did.
struct ReloadCounts {
  std::size_t Changed = 0;
  std::size_t Added = 0;
  std::size_t Removed = 0;
  std::size_t Unchanged = 0;
};

// The tunnels the process runs. Started from the main thread before the
// engine runs, then changed only from the one context that reloads and
// stops the process.
class TunnelSet {
 public:
  // `shared` watches every tunnel's connections (the access log and the
  // count of open connections); `metrics` may be null, and `acme` where
  // the configuration has no "acme" object.
  TunnelSet(Engine& engine, TunnelObservers shared, Metrics* metrics, AcmeService* acme = nullptr);

  // Builds and opens every tunnel of the start-up configuration, as
  // BuildForStart and EndUnlessAnyStarted report; the count listening.
  std::size_t Start(const std::vector<Tunnel>& tunnels);

  // Works out a reload to the loaded tunnels and builds the settings of
  // those changed or added. Changes nothing; fails naming the tunnel whose
  // settings do not build.
  Result<ReloadPlan> Plan(const std::vector<Tunnel>& loaded);
  // Carries the plan out: changed tunnels keep their listeners, removed
  // ones close theirs, added ones open theirs (one that cannot is reported,
  // as at start-up) or join the listener of the tunnels sharing their
  // address by name. Open connections keep the settings they started with.
  ReloadCounts Apply(ReloadPlan plan);

  // Closes every listener; open connections go on.
  void StopAccepting();
  // Removes the socket files of the Unix listeners, as the process ends.
  void RemoveSocketFiles();

 private:
  RunningTunnel newEntry(const Tunnel& tunnel, const std::vector<Tunnel>& all);
  TunnelObservers observersOf(const RunningTunnel& entry) const;
  // Gives the entry the certificates of the tunnel's "acme" entries: what
  // its listener presents. Fails when the process runs without ACME.
  Result<AcmeListening> takeAcme(RunningTunnel& entry, const Tunnel& tunnel);
  // Gives a started entry its listener: the one of the tunnels sharing its
  // address by name, else one a removed tunnel left on its address (taken
  // out of `left`), else a new one. False when it could not listen (as
  // reported).
  bool listen(RunningTunnel& entry, std::vector<std::shared_ptr<ListeningTunnel>>& left);
  // Every listener hands new connections to the tunnels now on it.
  void refreshRoutes();
  // The listener of the entry now serves its settings: their OCSP fetches
  // and health checks start and the metrics show their certificates and
  // backends.
  void serving(RunningTunnel& entry);
  void showMetrics();

  Engine& engine_;
  const TunnelObservers shared_;
  Metrics* const metrics_;
  AcmeService* const acme_;
  std::vector<RunningTunnel> running_;
};

}  // namespace pellaquin
