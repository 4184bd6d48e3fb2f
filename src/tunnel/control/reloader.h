#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/kept_passphrases.h"
#include "config/records.h"
#include "tunnel/control/tunnel_set.h"
#include "tunnel/observe/metrics.h"

namespace pellaquin {

// Loads the configuration file again into the running tunnels. Runs on one
// context, one reload at a time.
class Reloader {
 public:
  // `started` is the configuration the tunnels started with, read from
  // `configFile`, its material loaded; its pass phrases are kept for
  // reloads. `metrics` may be null.
  Reloader(std::string configFile, TunnelSet& tunnels, Metrics* metrics, Config& started);

  // Reads the file, loads every tunnel's material and builds what changed;
  // only when all of that succeeds are the tunnels changed. Either outcome
  // is reported as a status message; on a failure nothing changes.
  void Reload();

  // The reload and stop settings in force.
  std::optional<std::int64_t> DrainTimeout() const { return drainTimeout_; }
  // The files whose change reloads: none unless "watch" is on.
  const std::vector<std::string>& WatchedFiles() const { return watched_; }

  // Wipes the pass phrases kept, as the process ends.
  void WipeKept() { kept_.Wipe(); }

 private:
  Error load(Config& fresh, std::vector<std::string>& included);
  void takeSettings(const Config& config, const std::vector<std::string>& included);

  // The top-level keys whose objects were made at start-up (the access log,
  // the metrics listener), as they were then.
  struct StartOnly {
    TextSetting AccessLog;
    TextSetting AccessLogFormat;
    TextListSetting AccessLogSkip;
    TextSetting Metrics;
    Setting<AcmeSettings> Acme;
    bool operator==(const StartOnly&) const = default;
  };
  StartOnly startOnlyOf(const Config& config) const;

  const std::string configFile_;
  const StartOnly startOnly_;
  TunnelSet& tunnels_;
  Metrics* const metrics_;
  KeptPassphrases kept_;
  std::optional<std::int64_t> drainTimeout_;
  std::vector<std::string> watched_;
};

}  // namespace pellaquin
