#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_usage.h"
#include "tls/certificate_info.h"
#include "tls/ordered_certificates.h"
#include "tls/revocation_lists.h"
#include "tunnel/observe/backend_state.h"
#include "tunnel/observe/traffic_counts.h"

namespace pellaquin {

// One certificate of a listener's "acme" entries: its first name and orders.
struct OrderedSnapshot {
  std::string Name;
  OrderedCertificate::OrderStatus Status;
};

// The CRL files of one side of a tunnel, and the certificates they refused.
struct SideCrls {
  const char* Side;
  std::vector<CrlInfo> Files;
  std::uint64_t Revoked = 0;
};

// A tunnel as one scrape sees it.
struct TunnelSnapshot {
  std::string Name;
  TrafficTotals Traffic;
  std::vector<CertificateInfo> ListenCertificates;
  std::vector<CertificateInfo> ConnectCertificates;
  std::optional<std::uint64_t> OcspRefused;  // when it staples OCSP responses
  bool Listening = false;
  std::vector<BackendSnapshot> Backends{};   // where it has several
  bool BackendsChecked = false;              // they have health checks: their counts are shown
  std::vector<OrderedSnapshot> Ordered{};    // where it has "acme" entries (their issued certificates are listen ones)
  std::vector<SideCrls> Crls{};              // shown where a side has CRL files
};

// The reloads so far.
struct ReloadTotals {
  std::uint64_t Succeeded = 0;
  std::uint64_t Failed = 0;
  double LastSuccess = 0;  // Unix time, seconds: the start until a reload applies
};

// The process as one scrape sees it.
struct ProcessSnapshot {
  std::string Version;
  std::int64_t Build = 0;
  std::string TlsLibrary;
  double StartTime = 0;  // Unix time, seconds
  ProcessUsage Usage;
  std::uint64_t LogLinesDropped = 0;
  ReloadTotals Reloads;
};

// The Prometheus text exposition of everything counted: per tunnel (label
// "tunnel"), per loaded certificate, and for the process.
std::string RenderMetricsText(const ProcessSnapshot& process, const std::vector<TunnelSnapshot>& tunnels);

}  // namespace pellaquin
