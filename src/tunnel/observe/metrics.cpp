/*
 * Holds the figures that scrapes and the health check read, and gathers them on demand. Each
 * tunnel entry guards its certificates, backends and listening flag with its own mutex; Metrics
 * guards the list of shown entries and the reload totals with another. Render locks that one
 * first, then each entry's while copying it into a snapshot, and RenderMetricsText turns the
 * copies into text. ForTunnel searches the list that Show replaces, so on a reload it has to run
 * before Show for the counts to go on.
 */
#include "tunnel/observe/metrics.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "tls/tls_facts.h"

namespace pellaquin {

TunnelMetrics::TunnelMetrics(std::string name, std::size_t threads) : name_(std::move(name)), shares_(threads) {}

void TunnelMetrics::Listening(ListeningFacts facts) {
  std::lock_guard lock(mutex_);
  listening_ = true;
  facts_ = std::move(facts);
}

void TunnelMetrics::ShowBackends(std::vector<std::shared_ptr<BackendState>> backends, bool checked) {
  std::lock_guard lock(mutex_);
  backends_ = std::move(backends);
  checked_ = checked;
}

void TunnelMetrics::NotListening() {
  std::lock_guard lock(mutex_);
  listening_ = false;
}

bool TunnelMetrics::IsListening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

bool TunnelMetrics::IsServing() const {
  std::lock_guard lock(mutex_);
  // Listening alone decides when there are no "acme" entries or a certificate was loaded from a
  // file; otherwise one issued entry is enough, so a tunnel with one of three issued serves.
  if (!listening_ || facts_.Ordered.empty() || !facts_.ListenCertificates.empty()) return listening_;
  return std::ranges::any_of(facts_.Ordered, [](const auto& ordered) { return ordered->Current() != nullptr; });
}

TunnelSnapshot TunnelMetrics::Snapshot() const {
  // The traffic is summed before the lock, which does not cover the shares: engine threads reach
  // them through Local() without it.
  TunnelSnapshot snapshot{name_, SumTraffic(shares_), {}, {}, std::nullopt};
  std::lock_guard lock(mutex_);
  snapshot.Listening = listening_;
  snapshot.ListenCertificates = facts_.ListenCertificates;
  snapshot.ConnectCertificates = facts_.ConnectCertificates;
  for (const auto& ordered : facts_.Ordered) {
    if (CertificateInfo info = ordered->Info(); !info.File.empty()) snapshot.ListenCertificates.push_back(std::move(info));
    snapshot.Ordered.push_back({ordered->Names().front(), ordered->Status()});
  }
  // Stays empty without stapling, which keeps the series out of the text; with stapling a count of
  // 0 is still shown.
  if (facts_.Staples) snapshot.OcspRefused = ocspRefused_->load(std::memory_order_relaxed);
  snapshot.Crls = {{"listen", facts_.ListenCrls, clientsRevoked_->load(std::memory_order_relaxed)},
                   {"connect", facts_.ConnectCrls, backendsRevoked_->load(std::memory_order_relaxed)}};
  for (const auto& backend : backends_) snapshot.Backends.push_back(SnapshotOf(*backend));
  snapshot.BackendsChecked = checked_;
  return snapshot;
}

std::unique_ptr<Metrics> Metrics::Create(const Config& config, BuildInfo build, std::size_t threads,
                                         const AccessLog* log) {
  if (!config.Metrics.Value) return nullptr;
  auto address = ParseMetricsAddress(*config.Metrics.Value);
  if (!address) return nullptr;
  return std::unique_ptr<Metrics>(new Metrics(std::move(*address), std::move(build), log, threads));
}

namespace {

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Metrics::Metrics(MetricsAddress address, BuildInfo build, const AccessLog* log, std::size_t threads)
    : address_(std::move(address)), build_(std::move(build)), log_(log), startTime_(unixNow()), threads_(threads) {
  reloads_.LastSuccess = startTime_;
}

std::shared_ptr<TunnelMetrics> Metrics::ForTunnel(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& tunnel : tunnels_) {
    if (tunnel->Name() == name) return tunnel;
  }
  // The new entry is not in the list until the caller passes it to Show, so a second call with
  // this name before then makes another one.
  return std::make_shared<TunnelMetrics>(name, threads_);
}

void Metrics::Show(std::vector<std::shared_ptr<TunnelMetrics>> tunnels) {
  std::lock_guard lock(mutex_);
  tunnels_ = std::move(tunnels);
}

void Metrics::NoteReload(bool applied) {
  std::lock_guard lock(mutex_);
  if (!applied) {
    ++reloads_.Failed;
    return;
  }
  ++reloads_.Succeeded;
  reloads_.LastSuccess = unixNow();
}

std::string Metrics::Render() const {
  std::lock_guard lock(mutex_);
  const ProcessSnapshot process{build_.Version,    build_.Build,
                                std::string(TlsLibraryVersion()), startTime_,
                                ReadProcessUsage(), log_ ? log_->Dropped() : 0,
                                reloads_};
  std::vector<TunnelSnapshot> tunnels;
  // A tunnel configured twice shows once, since its series would repeat,
  // which the format forbids; it listens when each of its entries does, as
  // the health check counts it.
  std::map<std::string_view, std::size_t> seen;
  for (const auto& tunnel : tunnels_) {
    // Entries a, b, a put a at index 0 and b at 1; the third finds index 0 and can only clear its
    // Listening. The keys view names inside the entries, which tunnels_ keeps alive under the
    // lock.
    const auto [at, first] = seen.try_emplace(tunnel->Name(), tunnels.size());
    if (first) {
      tunnels.push_back(tunnel->Snapshot());
    } else if (!tunnel->IsListening()) {
      tunnels[at->second].Listening = false;
    }
  }
  return RenderMetricsText(process, tunnels);
}

bool Metrics::Ready() const {
  std::lock_guard lock(mutex_);
  // Unlike Render this does not merge repeated names: each entry has to serve by itself.
  return std::ranges::all_of(tunnels_, [](const auto& tunnel) { return tunnel->IsServing(); });
}

}  // namespace pellaquin
