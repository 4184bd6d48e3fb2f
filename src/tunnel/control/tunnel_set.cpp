/*
 * Keeps the running tunnels and carries them from one configuration to the next. Start fills
 * running_ entry by entry; a reload calls Plan, which builds new entries beside the running ones,
 * and then Apply, which moves listeners and slots across and swaps the list. A plan refers to
 * running tunnels by index, so nothing may change running_ between the two calls. Tunnels sharing
 * an address by name hold the same listener, and refreshRoutes must follow each change of the
 * list, since it is what brings new settings to a listener already open.
 */
#include "tunnel/control/tunnel_set.h"

#include <algorithm>

#include "base/format.h"
#include "base/status.h"
#include "base/text.h"
#include "config/acme_settings.h"
#include "config/json_write.h"
#include "config/secrets.h"
#include "config/server_names.h"
#include "platform/password.h"
#include "tls/digest.h"
#include "tunnel/engine/listener.h"
#include "tunnel/engine/unix_socket.h"

namespace pellaquin {
namespace {

// What a reload matches a tunnel by: where it listens and, for tunnels
// sharing that address by name, which names it answers.
std::string matchKey(const Tunnel& tunnel) {
  std::string key = HostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
  // Case does not matter but order does: names A.test and b.test add " a.test b.test", while the
  // same names listed the other way round give another key, and the reload then removes one tunnel
  // and adds another instead of changing it.
  for (const std::string& name : ItemsOf(tunnel.Listen.ServerNames.Value)) key += ' ' + AsciiLower(name);
  return key;
}

// A digest of everything the tunnel's settings are made of: its keys and
// their loaded texts. Only the digest is kept, never the texts.
std::string digestOf(const Tunnel& tunnel) {
  // The encoder takes a whole Config, so the tunnel is copied into one of its own. Both the copy
  // and the encoded text hold secrets, and each is wiped as soon as it has been used.
  Config alone;
  alone.Tunnels.emplace().push_back(tunnel);
  auto text = EncodeJson(alone, 0);
  WipeSecrets(alone);
  if (!text) return {};  // never equal to a digest: the tunnel counts as changed
  std::string digest = Sha256(*text);
  ClearSecret(*text);
  return digest;
}

ListeningFacts listeningFacts(const TunnelSettings& settings) {
  ListeningFacts facts;
  if (const auto& server = settings.Server) {
    facts.ListenCertificates = server->LoadedCertificates();
    facts.ListenCrls = server->LoadedCrls();
    facts.Staples = server->Staples();
    facts.Ordered = server->Ordered();
  }
  if (const auto& client = settings.Client) {
    facts.ConnectCertificates = client->LoadedCertificates();
    facts.ConnectCrls = client->LoadedCrls();
  }
  return facts;
}

void noteListening(TunnelMetrics& metrics, const TunnelSettings& settings) {
  metrics.Listening(listeningFacts(settings));
  // A reload may have taken the list away: then none are shown.
  metrics.ShowBackends(settings.Pool ? settings.Pool->States() : std::vector<std::shared_ptr<BackendState>>{},
                       settings.Keys.Connect.Health.has_value());
}

Route routeOf(const RunningTunnel& entry) { return {entry.Settings, entry.Slots}; }

// The tunnels a listener of `entry` hands connections to: the entry alone,
// or every started tunnel sharing its address by name on that listener.
std::shared_ptr<const Routes> routesFor(const RunningTunnel& entry, const std::vector<RunningTunnel>& entries) {
  if (!entry.ByName) return std::make_shared<Routes>(routeOf(entry));
  std::vector<Route> group;
  for (const RunningTunnel& other : entries) {
    // An entry that is just being given its listener has none yet, so it is recognised by its
    // address in memory: `entry` must be an element of `entries`, not a copy. Without the null
    // test, tunnels that failed to listen would be grouped with one another.
    const bool sameListener = &other == &entry || (other.Listener && other.Listener == entry.Listener);
    if (other.ByName && other.Settings && sameListener) group.push_back(routeOf(other));
  }
  return std::make_shared<Routes>(Routes::ByName(std::move(group)));
}

// A listener on the entry's address that another started tunnel sharing
// it by name has already.
std::shared_ptr<ListeningTunnel> listenerOfGroup(const RunningTunnel& entry, const std::vector<RunningTunnel>& entries) {
  if (!entry.ByName) return nullptr;
  for (const RunningTunnel& other : entries) {
    if (other.ByName && other.Listener && other.Socket.Address.Text == entry.Socket.Address.Text) return other.Listener;
  }
  return nullptr;
}

// A null listener would match any entry that does not listen, so callers test for null first.
bool inUse(const std::shared_ptr<ListeningTunnel>& listener, const std::vector<RunningTunnel>& entries) {
  return std::ranges::any_of(entries, [&](const RunningTunnel& entry) { return entry.Listener == listener; });
}

std::shared_ptr<ConnectionSlots> slotsFor(const TunnelSettings& settings) {
  return std::make_shared<ConnectionSlots>(settings.Keys.Listen.MaxConnections);
}

}  // namespace

TunnelSet::TunnelSet(Engine& engine, TunnelObservers shared, Metrics* metrics, AcmeService* acme)
    : engine_(engine), shared_(std::move(shared)), metrics_(metrics), acme_(acme) {}

Result<AcmeListening> TunnelSet::takeAcme(RunningTunnel& entry, const Tunnel& tunnel) {
  const auto entries = AcmeNamesOf(tunnel.Listen);
  // A tunnel without such entries succeeds even when the process runs without ACME; only one that
  // has them needs the service.
  if (entries.empty()) return AcmeListening{};
  if (!acme_) return Fail(Error("acme: the \"acme\" object takes effect at the next start"));
  for (const auto& names : entries) entry.Acme.push_back(acme_->Certificate(names));
  return acme_->Listening(entry.Acme);
}

RunningTunnel TunnelSet::newEntry(const Tunnel& tunnel, const std::vector<Tunnel>& all) {
  RunningTunnel entry;
  entry.Key = matchKey(tunnel);
  entry.Digest = digestOf(tunnel);
  entry.Socket = ListenSocketOf(tunnel.Listen);
  // Sharing is judged against the configuration being loaded, not the running one. Settings, slots
  // and listener stay null here for the caller to fill.
  entry.ByName = SharesByName(all, tunnel.Listen);
  if (metrics_) entry.Metrics = metrics_->ForTunnel(tunnel.Name());
  return entry;
}

TunnelObservers TunnelSet::observersOf(const RunningTunnel& entry) const {
  TunnelObservers observers = shared_;
  observers.Metrics = entry.Metrics;
  return observers;
}

std::shared_ptr<const TunnelSettings> BuildForStart(const Tunnel& tunnel, TunnelObservers observers,
                                                    const AcmeListening& acme) {
  auto settings = BuildTunnelSettings(tunnel, std::move(observers), nullptr, acme);
  if (settings) return std::move(*settings);
  const SettingFailure& failure = settings.error();
  // Invalid settings end the process only on this path; Plan returns the same failures as an
  // error, so the running tunnels survive them.
  if (failure.Invalid) Abort(kExitBadContent, failure.Err, failure.Heading, {failure.TunnelName});
  WarnError(failure.Err, failure.Heading, {failure.TunnelName});
  return nullptr;
}

void EndUnlessAnyStarted(std::size_t tunnels, std::size_t started) {
  if (tunnels > 0 && started == 0) Abort(kExitSystem, "No tunnels were activated.");
}

std::size_t TunnelSet::Start(const std::vector<Tunnel>& tunnels) {
  for (const Tunnel& tunnel : tunnels) {
    running_.push_back(newEntry(tunnel, tunnels));
    // The reference stays good because nothing is added to running_ before the next round.
    RunningTunnel& entry = running_.back();
    auto acme = takeAcme(entry, tunnel);  // a start has the service whenever entries need it
    entry.Settings = BuildForStart(tunnel, observersOf(entry), acme.value_or(AcmeListening{}));
    // A tunnel that did not start keeps its place in the list with null settings; a later Plan
    // does not match it and lists it among the removed.
    if (!entry.Settings) continue;
    entry.Slots = slotsFor(*entry.Settings);
    std::vector<std::shared_ptr<ListeningTunnel>> none;
    listen(entry, none);
  }
  // A shared listener was started with the routes known at that moment. With A, B and C sharing an
  // address, it begins with A alone and gets all three here.
  refreshRoutes();
  showMetrics();
  // Tunnels are counted, not listeners: three that share one listener count as three.
  const auto listening = static_cast<std::size_t>(
      std::ranges::count_if(running_, [](const RunningTunnel& entry) { return entry.Listener != nullptr; }));
  EndUnlessAnyStarted(tunnels.size(), listening);
  return listening;
}

Result<ReloadPlan> TunnelSet::Plan(const std::vector<Tunnel>& loaded) {
  ReloadPlan plan;
  // Each running tunnel is matched at most once, so two loaded tunnels with equal keys cannot both
  // claim the same listener.
  std::vector<bool> matched(running_.size(), false);
  for (const Tunnel& tunnel : loaded) {
    RunningTunnel next = newEntry(tunnel, loaded);
    // Only a listening tunnel is matched: one that could not start starts anew.
    const auto found = std::ranges::find_if(running_, [&](const RunningTunnel& running) {
      return running.Listener && running.Key == next.Key && !matched[&running - running_.data()];
    });
    // When nothing was found this equals running_.size(), which is no valid index; Apply reads it
    // only for Keep and Change.
    const std::size_t current = found - running_.begin();
    const bool exists = found != running_.end();
    if (exists) matched[current] = true;
    if (exists && found->Digest == next.Digest) {
      // A kept step carries no settings: Apply takes only ByName from it and goes on with the
      // running entry.
      plan.Steps.push_back({ReloadPlan::Kind::Keep, current, std::move(next)});
      continue;
    }
    auto acme = takeAcme(next, tunnel);
    // Leaving here or below drops the whole plan, with running_ still untouched.
    if (!acme) return Fail(UnderHeading(Format(kListenHeading, {tunnel.Name()}), acme.error()));
    auto settings = BuildTunnelSettings(tunnel, observersOf(next), exists ? found->Settings.get() : nullptr, *acme);
    if (!settings) return Fail(UnderHeading(settings.error().Text(), settings.error().Err));
    next.Settings = std::move(*settings);
    plan.Steps.push_back({exists ? ReloadPlan::Kind::Change : ReloadPlan::Kind::Add, current, std::move(next)});
  }
  // A tunnel that failed to start and is still configured turns up twice, as an added step and in
  // this list; Apply leaves it out of the removed count.
  for (std::size_t i = 0; i < running_.size(); ++i) {
    if (!matched[i]) plan.Removed.push_back(i);
  }
  return plan;
}

ReloadCounts TunnelSet::Apply(ReloadPlan plan) {
  ReloadCounts counts;
  std::vector<RunningTunnel> next;
  for (ReloadPlan::Step& step : plan.Steps) {
    switch (step.What) {
      case ReloadPlan::Kind::Keep:
        // Tunnels added or removed beside it may change whether it shares its address.
        running_[step.Current].ByName = step.Next.ByName;
        // The entry moves whole, so its OCSP and health loops run on undisturbed.
        next.push_back(std::move(running_[step.Current]));
        ++counts.Unchanged;
        break;
      case ReloadPlan::Kind::Change:
        step.Next.Listener = std::move(running_[step.Current].Listener);
        // The slots move along with the listener instead of being made anew, so connections
        // already open still count against the new limit.
        step.Next.Slots = std::move(running_[step.Current].Slots);
        step.Next.Slots->SetLimit(step.Next.Settings->Keys.Listen.MaxConnections);
        if (Error err = ApplySocketMode(step.Next.Socket)) {
          WarnError(err, "Tunnel %s keeps its socket file's mode.", {step.Next.Settings->Keys.Name});
        }
        next.push_back(std::move(step.Next));
        ++counts.Changed;
        break;
      case ReloadPlan::Kind::Add:
        step.Next.Slots = slotsFor(*step.Next.Settings);
        next.push_back(std::move(step.Next));
        ++counts.Added;
        break;
    }
  }
  std::vector<std::shared_ptr<ListeningTunnel>> left;
  for (std::size_t i : plan.Removed) {
    RunningTunnel& removed = running_[i];
    if (removed.Listener) ++counts.Removed;  // one that never started is not counted
    if (removed.Metrics) removed.Metrics->NotListening();
    // Tunnels sharing an address by name share its listener: it is left once.
    const bool kept = !removed.Listener || inUse(removed.Listener, next) || std::ranges::count(left, removed.Listener);
    if (!kept) left.push_back(std::move(removed.Listener));
  }
  // Indexes from the plan refer to the old list, so their use ends here. The entries replaced are
  // destroyed with their background loops before the new ones are started below.
  running_ = std::move(next);
  // Each step added exactly one entry to the new list, so step i and running_[i] are the same
  // tunnel.
  for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
    if (plan.Steps[i].What == ReloadPlan::Kind::Change) serving(running_[i]);
    if (plan.Steps[i].What == ReloadPlan::Kind::Add) listen(running_[i], left);
  }
  // Closing waits until the added tunnels have had their chance to take over a listener; one taken
  // leaves a null behind.
  for (auto& listener : left) {
    if (listener) listener->Close();
  }
  refreshRoutes();
  showMetrics();
  return counts;
}

void TunnelSet::StopAccepting() {
  for (RunningTunnel& entry : running_) {
    // The pointer is kept after closing, because RemoveSocketFiles still needs it. A shared
    // listener is closed once for each tunnel on it.
    if (entry.Listener) entry.Listener->Close();
    if (entry.Metrics) entry.Metrics->NotListening();
  }
}

void TunnelSet::RemoveSocketFiles() {
  for (RunningTunnel& entry : running_) {
    if (entry.Listener) entry.Listener->RemoveSocketFile();
  }
}

bool TunnelSet::listen(RunningTunnel& entry, std::vector<std::shared_ptr<ListeningTunnel>>& left) {
  entry.Listener = listenerOfGroup(entry, running_);
  if (!entry.Listener) {
    // A listener a removed tunnel left on this address: opening another there would fail.
    const auto spare = std::ranges::find_if(left, [&](const auto& listener) {
      return listener && listener->ListenText() == entry.Socket.Address.Text;
    });
    // A listener that is joined or taken over still has its former routes until the caller runs
    // refreshRoutes.
    if (spare != left.end()) entry.Listener = std::move(*spare);
  }
  if (!entry.Listener) {
    auto acceptor = OpenListener(engine_.Next(), entry.Socket);
    if (!acceptor) {
      WarnError(acceptor.error(), "Failed to start tunnel: %s.", {entry.Settings->Keys.Name});
      // The entry keeps its settings but has no listener, so the next reload starts it anew.
      return false;
    }
    entry.Listener =
        ListeningTunnel::Start(std::move(*acceptor), entry.Socket.Address.Text, routesFor(entry, running_), engine_);
  }
  serving(entry);
  return true;
}

void TunnelSet::refreshRoutes() {
  std::vector<ListeningTunnel*> done;
  for (const RunningTunnel& entry : running_) {
    // A shared listener gets its routes once, from the first of its tunnels; routesFor collects
    // the others.
    if (!entry.Listener || std::ranges::find(done, entry.Listener.get()) != done.end()) continue;
    entry.Listener->Replace(routesFor(entry, running_));
    done.push_back(entry.Listener.get());
  }
}

void TunnelSet::serving(RunningTunnel& entry) {
  entry.Ocsp = StartOcspRefresh(engine_.Next(), entry.Settings);
  entry.Health = StartHealthChecks(engine_.Next(), entry.Settings);
  // acme_ needs no null test: an entry has certificates only if takeAcme found the service. Keep
  // is called here and not in takeAcme, so a plan that fails calls it for none.
  for (const auto& certificate : entry.Acme) acme_->Keep(*certificate);
  if (entry.Metrics) noteListening(*entry.Metrics, *entry.Settings);
}

void TunnelSet::showMetrics() {
  if (!metrics_) return;
  std::vector<std::shared_ptr<TunnelMetrics>> shown;
  // Tunnels that do not listen are passed on too, in configuration order.
  for (const RunningTunnel& entry : running_) shown.push_back(entry.Metrics);
  metrics_->Show(std::move(shown));
}

}  // namespace pellaquin
