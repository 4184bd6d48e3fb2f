/*
 * Turns snapshots of the process and its tunnels into the Prometheus text format.
 * RenderMetricsText passes one Exposition through the add functions; each registers its metric
 * families there and appends one metric per label set, and the library's serializer then writes
 * them all. The order of those calls, and of the Family calls inside them, is the order of the
 * output. Groups for optional features register their families only when some tunnel uses the
 * feature. The code works on copies alone, so it takes no locks.
 */
#include "tunnel/observe/metrics_text.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <sstream>

namespace pellaquin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Callers pass names without it: "listening" is written as pellaquin_listening.
constexpr std::string_view kPrefix = "pellaquin_";

// The families in the order they are written, each filled as it is met
// (a deque: a family stays where it is while more are added).
class Exposition {
 public:
  // Call it once per name: a repeated name is not looked up but starts a second family, and the
  // format allows a name one block only. Callers keep the reference and fill the family later.
  MetricFamily& Family(std::string_view name, std::string help, MetricType type) {
    families_.push_back({std::string(kPrefix) + std::string(name), std::move(help), type, {}});
    return families_.back();
  }
  // Moves the families out, so it comes last: references from Family then point at emptied
  // entries.
  std::vector<MetricFamily> Take() { return {std::make_move_iterator(families_.begin()), std::make_move_iterator(families_.end())}; }

 private:
  std::deque<MetricFamily> families_;
};

// The family has to be a Counter, as the serializer chooses the field to write by the family's
// type, not by which one was set; the same holds for the gauge and histogram helpers. Values
// become doubles, exact up to 2^53 and rounded above that.
void addCounter(MetricFamily& family, Labels labels, std::uint64_t value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = static_cast<double>(value);
  family.metric.push_back(std::move(metric));
}

void addGauge(MetricFamily& family, Labels labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

// Expects counts that are cumulative already, with one more count than there are bounds. Bounds
// 0.1 and 1 with counts 3, 5, 6 give 3 up to 0.1 s, 5 up to 1 s and 6 in the infinite bucket, so 6
// is also the sample count.
void addHistogram(MetricFamily& family, Labels labels, const DurationTotals& totals) {
  ClientMetric metric;
  metric.label = std::move(labels);
  for (std::size_t i = 0; i < totals.Cumulative.size(); ++i) {
    // The count past the last bound belongs to the +Inf bucket, which takes in durations longer
    // than any bound.
    const double bound = i < totals.Bounds.size() ? totals.Bounds[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({totals.Cumulative[i], bound});
  }
  metric.histogram.sample_count = totals.Cumulative.empty() ? 0 : totals.Cumulative.back();
  metric.histogram.sample_sum = totals.SumSeconds;
  family.metric.push_back(std::move(metric));
}

// This label alone keeps the tunnels' series apart in most families, so the snapshots need
// distinct names; Metrics::Render merges repeated ones beforehand.
Labels tunnelLabel(const TunnelSnapshot& tunnel) { return {{"tunnel", tunnel.Name}}; }

// Counts of the close reasons that `wanted` picks, labelled with their names.
template <typename Pick>
void addReasons(MetricFamily& family, const TunnelSnapshot& tunnel, Pick wanted) {
  // The index serves both as the enum value and as the place in Closed, so the reasons have to run
  // from 0 without gaps. A picked reason is written even at 0, so its series exists before the
  // first such close.
  for (std::size_t i = 0; i < kCloseReasonCount; ++i) {
    const auto reason = static_cast<CloseReason>(i);
    if (!wanted(reason)) continue;
    addCounter(family, {{"reason", std::string(CloseReasonName(reason))}, {"tunnel", tunnel.Name}},
               tunnel.Traffic.Closed[i]);
  }
}

// These reasons are counted in connections_closed_total as well: the failure families repeat part
// of it under their own names, so adding them to it would count a connection twice.
bool clientHandshakeFailure(CloseReason reason) {
  return reason == CloseReason::ClientHandshakeFailed || reason == CloseReason::ClientHandshakeTimeout ||
         reason == CloseReason::ClientCertificateRejected;
}

// A dial covers the backend's TLS handshake too, so a failed handshake or a rejected backend
// certificate counts here, in line with what the dial duration measures.
bool dialFailure(CloseReason reason) {
  return reason == CloseReason::DialFailed || reason == CloseReason::DialTimeout ||
         reason == CloseReason::BackendHandshakeFailed || reason == CloseReason::BackendCertificateRejected;
}

// Reasons that only a tunnel taking PROXY headers or sharing its address
// by name gives: written once counted, so that every other tunnel shows
// what it always showed.
bool edgeFailure(CloseReason reason) {
  return reason == CloseReason::ProxyHeaderInvalid || reason == CloseReason::ProxyHeaderTimeout ||
         reason == CloseReason::UnknownServerName || reason == CloseReason::ProxyPeerUntrusted;
}

// The families are registered before the loop so that each gathers the metrics of all tunnels in
// one block; registering them per tunnel would repeat their names.
void addTunnels(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  auto& listening = out.Family("listening", "1 while the tunnel listens; 0 as it starts, stops or could not listen.",
                               MetricType::Gauge);
  auto& accepted = out.Family("connections_accepted_total", "Connections accepted.", MetricType::Counter);
  auto& active = out.Family("connections_active", "Connections open now.", MetricType::Gauge);
  auto& closed = out.Family("connections_closed_total", "Connections ended, by close reason.", MetricType::Counter);
  auto& handshakes = out.Family("client_handshake_failures_total", "Client TLS handshakes that failed, by reason.",
                                MetricType::Counter);
  auto& dials = out.Family("dial_failures_total", "Backend dials that failed, by reason.", MetricType::Counter);
  auto& from = out.Family("client_received_bytes_total", "Bytes relayed from clients, counted as connections end.",
                          MetricType::Counter);
  auto& to = out.Family("client_sent_bytes_total", "Bytes relayed to clients, counted as connections end.",
                        MetricType::Counter);
  auto& handshake = out.Family("client_handshake_duration_seconds", "Client TLS handshake durations.",
                               MetricType::Histogram);
  auto& dial = out.Family("dial_duration_seconds", "Backend dial durations, its TLS handshake included.",
                          MetricType::Histogram);
  auto& lifetime = out.Family("connection_duration_seconds", "Connection durations, accept to close.",
                              MetricType::Histogram);
  for (const TunnelSnapshot& tunnel : tunnels) {
    const TrafficTotals& traffic = tunnel.Traffic;
    addGauge(listening, tunnelLabel(tunnel), tunnel.Listening ? 1 : 0);
    addCounter(accepted, tunnelLabel(tunnel), traffic.Accepted);
    addGauge(active, tunnelLabel(tunnel), static_cast<double>(traffic.Active));
    // With no such closes, ProxyHeaderTimeout is left out and appears from the first one on, while
    // an ordinary reason such as DialFailed is written at 0 too.
    addReasons(closed, tunnel, [&](CloseReason reason) {
      return !edgeFailure(reason) || traffic.Closed[static_cast<std::size_t>(reason)] > 0;
    });
    addReasons(handshakes, tunnel, clientHandshakeFailure);
    addReasons(dials, tunnel, dialFailure);
    addCounter(from, tunnelLabel(tunnel), traffic.FromClient);
    addCounter(to, tunnelLabel(tunnel), traffic.ToClient);
    addHistogram(handshake, tunnelLabel(tunnel), traffic.Handshake);
    addHistogram(dial, tunnelLabel(tunnel), traffic.Dial);
    addHistogram(lifetime, tunnelLabel(tunnel), traffic.Lifetime);
  }
}

// One series per certificate and side. Certificates obtained through "acme" entries are among the
// listen ones, since the snapshot appends them to those loaded from files.
void addCertificates(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  auto& expiry = out.Family("certificate_not_after_seconds",
                            "When each loaded certificate expires, as a Unix time.", MetricType::Gauge);
  for (const TunnelSnapshot& tunnel : tunnels) {
    // The pairs hold pointers, so the certificate lists are not copied for the loop.
    for (const auto& [side, certificates] : {std::pair{"listen", &tunnel.ListenCertificates},
                                             std::pair{"connect", &tunnel.ConnectCertificates}}) {
      for (const CertificateInfo& certificate : *certificates) {
        addGauge(expiry,
                 {{"file", certificate.File}, {"side", side}, {"subject", certificate.Subject}, {"tunnel", tunnel.Name}},
                 static_cast<double>(certificate.NotAfter));
      }
    }
  }
}

// Shown only where a tunnel staples: without it the exposition stays as it was.
void addOcsp(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  MetricFamily* refused = nullptr;
  for (const TunnelSnapshot& tunnel : tunnels) {
    // Tests whether there is a count, not its value: a stapling tunnel with 0 refusals gets its
    // series.
    if (!tunnel.OcspRefused) continue;
    if (!refused) {
      refused = &out.Family("ocsp_responses_refused_total",
                            "OCSP responses not stapled: refused when loaded or fetched, or expired.",
                            MetricType::Counter);
    }
    addCounter(*refused, tunnelLabel(tunnel), *tunnel.OcspRefused);
  }
}

// Shown only where a tunnel has "acme" entries.
void addOrdered(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  const bool any = std::ranges::any_of(tunnels, [](const TunnelSnapshot& tunnel) { return !tunnel.Ordered.empty(); });
  if (!any) return;
  auto& orders = out.Family("acme_orders_total", "Certificate orders to the ACME CA, by result.", MetricType::Counter);
  auto& next = out.Family("acme_next_renewal_timestamp_seconds",
                          "When the certificate is next ordered (renewal or retry), as a Unix time.", MetricType::Gauge);
  for (const TunnelSnapshot& tunnel : tunnels) {
    for (const OrderedSnapshot& ordered : tunnel.Ordered) {
      // Labels are kept in alphabetical order throughout; "result" therefore goes between these
      // two below, giving certificate, result, tunnel.
      const Labels labels{{"certificate", ordered.Name}, {"tunnel", tunnel.Name}};
      addCounter(orders, {labels[0], {"result", "success"}, labels[1]}, ordered.Status.Succeeded);
      addCounter(orders, {labels[0], {"result", "failure"}, labels[1]}, ordered.Status.Failed);
      // A time of 0 leaves the series out rather than showing a renewal due in 1970.
      if (ordered.Status.NextAttempt) addGauge(next, labels, static_cast<double>(ordered.Status.NextAttempt));
    }
  }
}

// Shown only where a tunnel side has CRL files ("crl"): without them the
// exposition stays as it was.
void addCrls(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  // Both are set together when the first side with files is met, so testing one of them is enough.
  MetricFamily* nextUpdate = nullptr;
  MetricFamily* revoked = nullptr;
  for (const TunnelSnapshot& tunnel : tunnels) {
    for (const SideCrls& side : tunnel.Crls) {
      // Skips the side's revoked count too. A tunnel with two files on the listen side and none on
      // the connect side gets two next-update series and one revoked series.
      if (side.Files.empty()) continue;
      if (!nextUpdate) {
        nextUpdate = &out.Family("crl_next_update_seconds",
                                 "When each loaded CRL file is due to be replaced, as a Unix time (0: it does not say).",
                                 MetricType::Gauge);
        revoked = &out.Family("certificates_revoked_total", "Peer certificates refused because a CRL revokes them.",
                              MetricType::Counter);
      }
      for (const CrlInfo& crl : side.Files) {
        addGauge(*nextUpdate, {{"file", crl.File}, {"side", side.Side}, {"tunnel", tunnel.Name}},
                 static_cast<double>(crl.NextUpdate));
      }
      // Counted per side, not per file: the figure does not tell which CRL revoked the
      // certificate.
      addCounter(*revoked, {{"side", side.Side}, {"tunnel", tunnel.Name}}, side.Revoked);
    }
  }
}

// Shown only where a tunnel has several backends ("backends"), each labelled
// with its address beside the tunnel.
void addBackends(Exposition& out, const std::vector<TunnelSnapshot>& tunnels) {
  const bool any = std::ranges::any_of(tunnels, [](const TunnelSnapshot& tunnel) { return !tunnel.Backends.empty(); });
  if (!any) return;
  auto& up = out.Family("backend_up", "1 while the backend gets clients; 0 while it is down.", MetricType::Gauge);
  auto& open = out.Family("backend_connections_active", "Clients sent to the backend and not yet closed.",
                          MetricType::Gauge);
  auto& dials = out.Family("backend_dials_total", "Clients' dials to the backend, by result.", MetricType::Counter);
  // Stays null unless some tunnel has health checks. The loop dereferences it only for a tunnel
  // whose BackendsChecked is set, and one such tunnel is enough for it to have been registered
  // here.
  MetricFamily* checks = nullptr;
  if (std::ranges::any_of(tunnels, [](const TunnelSnapshot& tunnel) { return tunnel.BackendsChecked; })) {
    checks = &out.Family("backend_health_checks_total", "Health checks of the backend, by result.", MetricType::Counter);
  }
  for (const TunnelSnapshot& tunnel : tunnels) {
    for (const BackendSnapshot& backend : tunnel.Backends) {
      const Labels labels{{"backend", backend.Text}, {"tunnel", tunnel.Name}};
      addGauge(up, labels, backend.Up ? 1 : 0);
      addGauge(open, labels, static_cast<double>(backend.Open));
      // Dials and Checks are both indexed by DialResult, so one pass fills the two families with
      // the same result names. Results that have not occurred are written at 0.
      for (std::size_t i = 0; i < kDialResultCount; ++i) {
        const std::string result = DialResultName(static_cast<DialResult>(i));
        addCounter(dials, {labels[0], {"result", result}, labels[1]}, backend.Dials[i]);
        if (tunnel.BackendsChecked) addCounter(*checks, {labels[0], {"result", result}, labels[1]}, backend.Checks[i]);
      }
    }
  }
}

// Without a value not even the family is registered, so a missing figure is absent from the text
// instead of reading as 0.
void addOptionalGauge(Exposition& out, std::string_view name, std::string help, std::optional<std::int64_t> value) {
  if (value) addGauge(out.Family(name, std::move(help), MetricType::Gauge), {}, static_cast<double>(*value));
}

void addProcess(Exposition& out, const ProcessSnapshot& process) {
  // The value is a constant 1 and the facts are in the labels, the usual form for text in
  // Prometheus; a new version thus starts a new series.
  addGauge(out.Family("build_info", "The program's version and build, and the TLS library's version.",
                      MetricType::Gauge),
           {{"build", std::to_string(process.Build)}, {"tls_library", process.TlsLibrary}, {"version", process.Version}},
           1);
  addGauge(out.Family("start_time_seconds", "When the tunnels started, as a Unix time.", MetricType::Gauge), {},
           process.StartTime);
  addOptionalGauge(out, "open_fds", "Open file descriptors.", process.Usage.OpenDescriptors);
  addOptionalGauge(out, "max_fds", "The most file descriptors the process may open.", process.Usage.MaxDescriptors);
  addOptionalGauge(out, "resident_memory_bytes", "Resident memory.", process.Usage.ResidentBytes);
  addCounter(out.Family("access_log_dropped_lines_total", "Access log lines lost because writing fell behind or failed.",
                        MetricType::Counter),
             {}, process.LogLinesDropped);
  auto& reloads = out.Family("reloads_total", "Configuration reloads, by outcome.", MetricType::Counter);
  addCounter(reloads, {{"result", "success"}}, process.Reloads.Succeeded);
  addCounter(reloads, {{"result", "failure"}}, process.Reloads.Failed);
  // Starts as the process's start time and moves only with a successful reload, so after a failed
  // one it still dates the configuration in use.
  addGauge(out.Family("last_reload_success_timestamp_seconds",
                      "When the configuration in force was loaded, as a Unix time.", MetricType::Gauge),
           {}, process.Reloads.LastSuccess);
}

}  // namespace

// Expects consistent copies with each tunnel name once. Moving a call here moves its block in the
// output but changes no values, since the add functions share nothing but the Exposition.
std::string RenderMetricsText(const ProcessSnapshot& process, const std::vector<TunnelSnapshot>& tunnels) {
  Exposition out;
  addTunnels(out, tunnels);
  addCertificates(out, tunnels);
  addOcsp(out, tunnels);
  addCrls(out, tunnels);
  addBackends(out, tunnels);
  addOrdered(out, tunnels);
  addProcess(out, process);
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out.Take());
  return std::move(text).str();
}

}  // namespace pellaquin
