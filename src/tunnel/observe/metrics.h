#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/metrics_settings.h"
#include "config/records.h"
#include "tls/certificate_info.h"
#include "tls/ocsp_staples.h"
#include "tunnel/engine/engine.h"
#include "tunnel/observe/access_log.h"
#include "tunnel/observe/backend_state.h"
#include "tunnel/observe/metrics_text.h"

namespace pellaquin {

// What a listening tunnel's TLS sides hold, as the metrics show it.
struct ListeningFacts {
  std::vector<CertificateInfo> ListenCertificates;  // loaded from files
  std::vector<CertificateInfo> ConnectCertificates;
  std::vector<CrlInfo> ListenCrls;  // the CRL files each side checks peers against
  std::vector<CrlInfo> ConnectCrls;
  bool Staples = false;  // it staples OCSP responses
  std::vector<std::shared_ptr<OrderedCertificate>> Ordered;  // those of its "acme" entries
};

// One configured tunnel as the metrics and the health check see it: its
// counts, one share per engine thread, and whether it listens.
class TunnelMetrics {
 public:
  TunnelMetrics(std::string name, std::size_t threads);

  const std::string& Name() const { return name_; }

  // The calling engine thread's share of the counts.
  TrafficCounts& Local() { return shares_[Engine::ThreadIndex()]; }

  // The tunnel listens, its TLS sides holding what `facts` says. Until then
  // it counts as not listening.
  void Listening(ListeningFacts facts);
  // Its backends, where it has several; `checked`: they have health checks.
  void ShowBackends(std::vector<std::shared_ptr<BackendState>> backends, bool checked);
  // It stopped listening: removed by a reload, or stopping.
  void NotListening();

  bool IsListening() const;
  // It listens and, with TLS, has a certificate to present: one loaded, or
  // one of its "acme" entries issued.
  bool IsServing() const;
  // The count of OCSP responses not stapled, kept across reloads.
  const OcspRefusals& OcspRefused() const { return ocspRefused_; }
  // The counts of peer certificates refused as revoked on each side, kept across reloads.
  const RevokedCount& ClientsRevoked() const { return clientsRevoked_; }
  const RevokedCount& BackendsRevoked() const { return backendsRevoked_; }
  TunnelSnapshot Snapshot() const;

 private:
  const std::string name_;
  std::vector<TrafficCounts> shares_;
  const OcspRefusals ocspRefused_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RevokedCount clientsRevoked_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RevokedCount backendsRevoked_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable std::mutex mutex_;  // the state below is set once, from the tunnel's start, and read by scrapes
  bool listening_ = false;
  ListeningFacts facts_;
  std::vector<std::shared_ptr<BackendState>> backends_;
  bool checked_ = false;
};

// What the program tells about itself in its metrics.
struct BuildInfo {
  std::string Version;
  std::int64_t Build = 0;
};

// The metrics of the process: one entry per configured tunnel, in the
// configuration's order, and the process's own figures.
class Metrics {
 public:
  // Nothing when the configuration has no "metrics" key (checked at
  // start-up). `log` may be null; it must outlive the metrics.
  static std::unique_ptr<Metrics> Create(const Config& config, BuildInfo build, std::size_t threads,
                                         const AccessLog* log);

  const MetricsAddress& Address() const { return address_; }

  // The entry of the tunnel of this name shown now, so that its counts go
  // on across a reload, or a new one.
  std::shared_ptr<TunnelMetrics> ForTunnel(const std::string& name) const;
  // The tunnels shown from now on, as configured. An entry no longer shown
  // lives on with the connections that count in it.
  void Show(std::vector<std::shared_ptr<TunnelMetrics>> tunnels);

  // Counts a reload's outcome; a success is also the time of the last one.
  void NoteReload(bool applied);

  // The Prometheus text exposition of everything, summed at this moment.
  std::string Render() const;

  // Every tunnel shown listens and has a certificate: none is starting,
  // failed to listen, waiting for its first certificate or stopping.
  bool Ready() const;

 private:
  Metrics(MetricsAddress address, BuildInfo build, const AccessLog* log, std::size_t threads);

  const MetricsAddress address_;
  const BuildInfo build_;
  const AccessLog* const log_;
  const double startTime_;
  const std::size_t threads_;

  mutable std::mutex mutex_;  // the state below changes on reloads and is read by scrapes
  std::vector<std::shared_ptr<TunnelMetrics>> tunnels_;
  ReloadTotals reloads_;
};

}  // namespace pellaquin
