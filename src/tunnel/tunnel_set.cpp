/*
 * Holds the running tunnels as one list and takes it from one configuration to the next. Start
 * fills the list, and a tunnel that could not listen keeps its entry there. A reload takes two
 * calls: Plan compares the loaded tunnels with the list and builds the new settings without
 * changing the list, then Apply carries out the steps. The plan names running tunnels by their
 * index, so nothing may alter the list between the two calls.
 */
#include "tunnel/tunnel_set.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"
#include "base/status.h"
#include "config/json_write.h"
#include "config/secrets.h"
#include "platform/password.h"
#include "tunnel/address.h"
#include "tunnel/listener.h"

namespace pellaquin {
namespace {

std::string listenKey(const TCPListen& listen) { return HostPort(listen.Addr, listen.Port); }

// A digest of everything the tunnel's settings are made of: its keys and
// their loaded texts. Only the digest is kept, never the texts.
std::string digestOf(const Tunnel& tunnel) {
  // EncodeJson takes a whole configuration, so the tunnel is copied into one of its own. That copy
  // and the encoded text can both hold key texts, and each is wiped once it has been used.
  Config alone;
  alone.Tunnels.emplace().push_back(tunnel);
  auto text = EncodeJson(alone, 0);
  WipeSecrets(alone);
  if (!text) return {};  // never equal to a digest: the tunnel counts as changed
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  ClearSecret(*text);
  return digest;
}

template <typename Side>
std::vector<CertificateInfo> certificatesOf(const std::unique_ptr<Side>& side) {
  return side ? side->LoadedCertificates() : std::vector<CertificateInfo>{};
}

void noteListening(TunnelMetrics& metrics, const TunnelSettings& settings) {
  const bool staples = settings.Server && settings.Server->Staples();
  metrics.Listening(certificatesOf(settings.Server), certificatesOf(settings.Client), staples);
}

// What opening the listener needs, without the key texts a copy of the
// whole listening side would carry around.
TCPListen socketSettingsOf(const TCPListen& listen) {
  TCPListen socket;
  socket.Addr = listen.Addr;
  socket.Port = listen.Port;
  socket.ReusePort = listen.ReusePort;
  return socket;
}

}  // namespace

TunnelSet::TunnelSet(Engine& engine, TunnelObservers shared, Metrics* metrics)
    : engine_(engine), shared_(std::move(shared)), metrics_(metrics) {}

// The digest is taken before any settings are built, which lets Plan skip the build for an
// unchanged tunnel. Metrics stays null when metrics are off.
RunningTunnel TunnelSet::newEntry(const Tunnel& tunnel) {
  RunningTunnel entry{listenKey(tunnel.Listen), digestOf(tunnel), nullptr, nullptr, nullptr, nullptr};
  if (metrics_) entry.Metrics = metrics_->ForTunnel(tunnel.Name());
  return entry;
}

TunnelObservers TunnelSet::observersOf(const RunningTunnel& entry) const {
  TunnelObservers observers = shared_;
  observers.Metrics = entry.Metrics;
  return observers;
}

// Returns null after a warning when only this tunnel is affected; an invalid custom text goes to
// Abort instead.
std::shared_ptr<const TunnelSettings> BuildForStart(const Tunnel& tunnel, TunnelObservers observers) {
  auto settings = BuildTunnelSettings(tunnel, std::move(observers));
  if (settings) return std::move(*settings);
  const SettingsFailure& failure = settings.error();
  if (failure.Invalid) Abort(kExitBadContent, failure.Err, failure.Heading, {tunnel.Name()});
  WarnError(failure.Err, failure.Heading, {tunnel.Name()});
  return nullptr;
}

void EndUnlessAnyStarted(std::size_t tunnels, std::size_t started) {
  if (tunnels > 0 && started == 0) OutputError(true, kExitSystem, monoOutput, "No tunnels were activated.");
}

std::size_t TunnelSet::Start(const std::vector<Tunnel>& tunnels) {
  std::size_t listening = 0;
  for (const Tunnel& tunnel : tunnels) {
    RunningTunnel entry = newEntry(tunnel);
    entry.Settings = BuildForStart(tunnel, observersOf(entry));
    // Listening is tried only with settings in place, because the warning for a failed listener
    // reads the name from them.
    if (entry.Settings && listen(entry, tunnel.Listen)) ++listening;
    running_.push_back(std::move(entry));
  }
  showMetrics();
  EndUnlessAnyStarted(tunnels.size(), listening);
  return listening;
}

Result<ReloadPlan> TunnelSet::Plan(const std::vector<Tunnel>& loaded) {
  ReloadPlan plan;
  std::vector<bool> matched(running_.size(), false);
  for (const Tunnel& tunnel : loaded) {
    RunningTunnel next = newEntry(tunnel);
    // Only a listening tunnel is matched: one that could not start starts anew.
    const auto found = std::ranges::find_if(running_, [&](const RunningTunnel& running) {
      // The address arithmetic gives the entry's index. Testing matched keeps two loaded tunnels
      // with the same address and port from claiming one running entry: the first takes the
      // earlier entry, the second the next one.
      return running.Listener && running.Key == next.Key && !matched[&running - running_.data()];
    });
    // Without a match this equals running_.size(). An Add step carries that value, but Apply reads
    // Current only for Keep and Change.
    const std::size_t current = found - running_.begin();
    const bool exists = found != running_.end();
    if (exists) matched[current] = true;
    if (exists && found->Digest == next.Digest) {
      plan.Steps.push_back({ReloadPlan::Kind::Keep, current, {}, {}});
      continue;
    }
    auto settings = BuildTunnelSettings(tunnel, observersOf(next), exists ? found->Settings.get() : nullptr);
    // One failure gives up the whole plan, whereas Start goes on without a tunnel whose failure is
    // not an invalid custom text.
    if (!settings) return Fail(UnderHeading(Format(settings.error().Heading, {tunnel.Name()}), settings.error().Err));
    next.Settings = std::move(*settings);
    plan.Steps.push_back({exists ? ReloadPlan::Kind::Change : ReloadPlan::Kind::Add, current, std::move(next),
                          socketSettingsOf(tunnel.Listen)});
  }
  for (std::size_t i = 0; i < running_.size(); ++i) {
    if (!matched[i]) plan.Removed.push_back(i);
  }
  return plan;
}

// The new list follows the order of the loaded configuration. With A, B and C listening, and C, a
// changed A and a new D loaded, the steps are Keep 2, Change 0 and Add, with index 1 in Removed;
// the list becomes C, A, D and each count is 1.
ReloadCounts TunnelSet::Apply(ReloadPlan plan) {
  ReloadCounts counts;
  std::vector<RunningTunnel> next;
  for (ReloadPlan::Step& step : plan.Steps) {
    switch (step.What) {
      case ReloadPlan::Kind::Keep:
        next.push_back(std::move(running_[step.Current]));
        ++counts.Unchanged;
        break;
      case ReloadPlan::Kind::Change:
        // The open listener moves over to the new entry, so the socket is not opened again. It
        // cannot be null, since Plan matches only entries that have one.
        step.Next.Listener = std::move(running_[step.Current].Listener);
        step.Next.Listener->Replace(step.Next.Settings);
        serving(step.Next);
        next.push_back(std::move(step.Next));
        ++counts.Changed;
        break;
      case ReloadPlan::Kind::Add:
        listen(step.Next, step.Listen);
        next.push_back(std::move(step.Next));
        ++counts.Added;
        break;
    }
  }
  for (std::size_t i : plan.Removed) {
    if (running_[i].Listener) ++counts.Removed;  // one that never started is not counted
    stopAccepting(running_[i]);
  }
  // This drops the removed entries and what is left of the changed ones, so it must come after
  // every step that reads running_ by index.
  running_ = std::move(next);
  showMetrics();
  return counts;
}

void TunnelSet::StopAccepting() {
  for (RunningTunnel& entry : running_) stopAccepting(entry);
}

void TunnelSet::stopAccepting(RunningTunnel& entry) {
  if (entry.Listener) entry.Listener->Close();
  if (entry.Metrics) entry.Metrics->NotListening();
}

bool TunnelSet::listen(RunningTunnel& entry, const TCPListen& listen) {
  auto acceptor = OpenListener(engine_.Next(), listen);
  if (!acceptor) {
    WarnError(acceptor.error(), "Failed to start tunnel: %s.", {entry.Settings->Name});
    return false;
  }
  entry.Listener = ListeningTunnel::Start(std::move(*acceptor), listenKey(listen), entry.Settings, engine_);
  serving(entry);
  return true;
}

// Needs entry.Settings, and runs for a new listener as well as for replaced settings, so that the
// OCSP refresh and the metrics both follow the settings now in use.
void TunnelSet::serving(RunningTunnel& entry) {
  entry.Ocsp = OcspRefresh::Start(engine_.Next(), entry.Settings);
  if (entry.Metrics) noteListening(*entry.Metrics, *entry.Settings);
}

void TunnelSet::showMetrics() {
  if (!metrics_) return;
  std::vector<std::shared_ptr<TunnelMetrics>> shown;
  for (const RunningTunnel& entry : running_) shown.push_back(entry.Metrics);
  metrics_->Show(std::move(shown));
}

}  // namespace pellaquin
