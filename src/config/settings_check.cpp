#include "config/settings_check.h"

#include "base/format.h"
#include "base/status.h"
#include "config/access_log_settings.h"
#include "config/edge_settings.h"
#include "config/limits_check.h"
#include "config/metrics_settings.h"
#include "config/server_names.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

Error checkLifecycle(const Config& config) {
  if (Error err = CheckTrueOrFalse("watch", config.Watch)) return err;
  return CheckNotNegative("drain-timeout", config.DrainTimeout);
}

}  // namespace

std::string SettingsProblem::Text() const {
  return TunnelName.empty() ? std::string(Heading) : Format(Heading, {TunnelName});
}

std::optional<SettingsProblem> FindSettingsProblem(const Config& config) {
  for (const Tunnel& tunnel : ItemsOf(config.Tunnels)) {
    Error listen = CheckListenLimits(tunnel.Listen);
    if (!listen) listen = CheckEdgeListen(tunnel.Listen);
    if (!listen) listen = CheckServerNames(tunnel.Listen);
    if (listen) return SettingsProblem{"Tunnel %s listen settings is invalid.", tunnel.Name(), listen};
    if (Error err = CheckEdgeConnect(tunnel.Connect)) {
      return SettingsProblem{"Tunnel %s connect settings is invalid.", tunnel.Name(), err};
    }
  }
  if (auto shared = FindSharedAddressProblem(config)) {
    return SettingsProblem{"Tunnel %s listen settings is invalid.", shared->TunnelName, shared->Err};
  }
  if (Error err = CheckAccessLogSettings(config)) return SettingsProblem{"Access log settings is invalid.", "", err};
  if (Error err = CheckMetricsSettings(config)) return SettingsProblem{"Metrics settings is invalid.", "", err};
  if (Error err = checkLifecycle(config)) return SettingsProblem{"Reload and stop settings is invalid.", "", err};
  return std::nullopt;
}

void CheckSettings(const Config& config) {
  const auto problem = FindSettingsProblem(config);
  if (!problem) return;
  if (problem->TunnelName.empty()) Abort(kExitBadContent, problem->Err, problem->Heading);
  Abort(kExitBadContent, problem->Err, problem->Heading, {problem->TunnelName});
}

}  // namespace pellaquin
