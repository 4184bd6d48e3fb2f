/*
 * Reads the configuration file again and hands the result to the running tunnels in two stages, so
 * that a bad file leaves them as they are. Reload loads into a fresh Config, has TunnelSet::Plan
 * build from it, and only then replaces the kept pass phrases, the drain timeout and the watched
 * files and calls Apply. The kept pass phrases link one load to the next, as load tries them on
 * keys. Success or failure, Reload wipes the fresh Config before it returns.
 */
#include "tunnel/control/reloader.h"

#include <algorithm>

#include "base/format.h"
#include "base/status.h"
#include "config/access_log_settings.h"
#include "config/config_file.h"
#include "config/secrets.h"
#include "config/settings_check.h"
#include "config/tunnel_keys.h"
#include "config/unix_address.h"
#include "tls/cert_material.h"

namespace pellaquin {
namespace {

// Every file the configuration is made of: the file, its includes, and
// each certificate, key, CA, ticket-keys and OCSP response file (names as loaded, resolved).
std::vector<std::string> filesOf(const std::string& configFile, const std::vector<std::string>& included,
                                 const Config& config) {
  std::vector<std::string> files{configFile};
  files.insert(files.end(), included.begin(), included.end());
  auto addPairs = [&](const std::optional<std::vector<CertKeyPair>>& pairs) {
    for (const CertKeyPair& pair : ItemsOf(pairs)) {
      files.push_back(pair.CertFile);
      files.push_back(pair.KeyFile);
    }
  };
  auto addNames = [&](const std::optional<std::vector<std::string>>& names) {
    files.insert(files.end(), ItemsOf(names).begin(), ItemsOf(names).end());
  };
  for (const Tunnel& tunnel : ItemsOf(config.Tunnels)) {
    addPairs(tunnel.Listen.Certs);
    addNames(tunnel.Listen.CACerts);
    addNames(tunnel.Listen.Crl.Value);
    if (tunnel.Listen.TicketKeys.Value) files.push_back(*tunnel.Listen.TicketKeys.Value);
    if (OcspSourceOf(tunnel.Listen) == OcspSource::File) files.push_back(*tunnel.Listen.Ocsp.Value);
    // The connecting side's files count only when it uses TLS, so without it a change to one of
    // them causes no reload.
    if (!tunnel.Connect.ConnectTLS) continue;
    addPairs(tunnel.Connect.Certs);
    addNames(tunnel.Connect.CACerts);
    addNames(tunnel.Connect.Crl.Value);
  }
  if (config.Acme.Value && config.Acme.Value->CA.Value) files.push_back(*config.Acme.Value->CA.Value);
  std::erase_if(files, [](const std::string& name) { return name.empty(); });
  // unique drops only neighbouring equals, so the sort comes first: b.pem, a.pem, b.pem becomes
  // a.pem, b.pem, b.pem and then a.pem, b.pem.
  std::ranges::sort(files);
  files.erase(std::ranges::unique(files).begin(), files.end());
  return files;
}

// The files a configuration includes, found by reading it again; none when
// it cannot be read now.
std::vector<std::string> includedBy(const std::string& configFile) {
  Config again;
  std::vector<std::string> included;
  const Error err = ReadConfigFile(configFile, again, &included);
  // Only the names are wanted here; the secrets read along with them are wiped whether or not the
  // reading succeeded.
  WipeSecrets(again);
  return err ? std::vector<std::string>{} : included;
}

}  // namespace

// startOnlyOf reads configFile_, so configFile_ must stay declared before startOnly_: members are
// initialised in declaration order. The pass phrases are taken from `started`, so a reloader has
// to be made before that configuration is wiped.
Reloader::Reloader(std::string configFile, TunnelSet& tunnels, Metrics* metrics, Config& started)
    : configFile_(std::move(configFile)), startOnly_(startOnlyOf(started)), tunnels_(tunnels), metrics_(metrics) {
  kept_.Keep(started);
  const bool watching = started.Watch.Value.value_or(false);
  takeSettings(started, watching ? includedBy(configFile_) : std::vector<std::string>{});
}

void Reloader::Reload() {
  Config fresh;
  std::vector<std::string> included;
  Error err = load(fresh, included);
  // A failed load becomes a failed plan, so that one branch below handles both.
  auto plan = err ? Result<ReloadPlan>(Fail(err)) : tunnels_.Plan(ItemsOf(fresh.Tunnels));
  if (!plan) {
    WipeSecrets(fresh);
    if (metrics_) metrics_->NoteReload(false);
    WarnError(plan.error(), "Failed to reload configuration file %s; the previous configuration stays.", {configFile_});
    return;
  }
  // Pass phrases are taken before the wipe and only once the plan is built, so a failed reload
  // leaves the kept ones alone.
  kept_.Keep(fresh);
  takeSettings(fresh, included);
  const StartOnly next = startOnlyOf(fresh);  // before the wipe: it holds the binding's key
  WipeSecrets(fresh);
  const ReloadCounts counts = tunnels_.Apply(std::move(*plan));
  if (metrics_) metrics_->NoteReload(true);
  Success("Reloaded configuration file %s: %d changed, %d added, %d removed, %d unchanged.",
              {configFile_, counts.Changed, counts.Added, counts.Removed, counts.Unchanged});
  // The comparison is with the start, not with the last reload: the warning comes again at each
  // reload until the file agrees with the start-up values.
  if (next != startOnly_) {
    Warn(next.Acme != startOnly_.Acme
             ? "The access log, metrics and acme settings take effect at the next start; those in force stay."
             : "The access log and metrics settings take effect at the next start; those in force stay.");
  }
}

// The access log's file name resolved as the launcher resolves it, so that
// a relative name given again compares equal.
Reloader::StartOnly Reloader::startOnlyOf(const Config& config) const {
  StartOnly keys{config.AccessLog, config.AccessLogFormat, config.AccessLogSkip, config.Metrics, config.Acme};
  ResolveAccessLogName(keys.AccessLog, configFile_);
  return keys;
}

// Everything a start-up checks and loads, without a terminal: a key opens
// with the file's pass phrase or the one kept for it.
Error Reloader::load(Config& fresh, std::vector<std::string>& included) {
  // The first failure ends the load and may leave `fresh` partly filled; the caller wipes it
  // either way.
  if (Error err = ReadConfigFile(configFile_, fresh, &included)) return err;
  if (const auto problem = FindSettingsProblem(fresh)) return UnderHeading(problem->Text(), problem->Err);
  if (Error err = LoadAcmeFiles(fresh, configFile_)) return err;
  if (!fresh.Tunnels) return {};
  ResolveAddresses(fresh, configFile_);
  std::vector<Tunnel>& tunnels = *fresh.Tunnels;
  const PassphraseRetry kept = [this](const std::string&, CertKeyPair& pair) { return kept_.Retry(pair); };
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (!LoadTunnelFiles(tunnels[i], i, configFile_, kept)) {
      return Error(Format("the certificate, key or CA files of tunnel %s did not load", {tunnels[i].Name()}));
    }
  }
  return {};
}

void Reloader::takeSettings(const Config& config, const std::vector<std::string>& included) {
  drainTimeout_ = config.DrainTimeout.Value;
  watched_ = config.Watch.Value.value_or(false) ? filesOf(configFile_, included, config) : std::vector<std::string>{};
}

}  // namespace pellaquin
