/*
 * Runs the checks of the whole configuration one after another and stops at the first that fails.
 * FindSettingsProblem returns that failure as a value with its heading and tunnel name, and
 * CheckSettings turns it into the end of the process. The configuration itself is only read.
 */
#include "config/settings_check.h"

#include "base/format.h"
#include "base/status.h"
#include "config/acme_settings.h"
#include "config/access_log_settings.h"
#include "config/metrics_settings.h"
#include "config/server_names.h"
#include "config/tunnel_keys.h"

namespace pellaquin {
namespace {

Error checkLifecycle(const Config& config) {
  if (Error err = CheckTrueOrFalse("watch", config.Watch)) return err;
  return CheckNotNegative("drain-timeout", config.DrainTimeout);
}

}  // namespace

std::string SettingFailure::Text() const {
  return TunnelName.empty() ? std::string(Heading) : Format(Heading, {TunnelName});
}

std::optional<SettingFailure> FindSettingsProblem(const Config& config) {
  for (const Tunnel& tunnel : ItemsOf(config.Tunnels)) {
    // The typed keys are dropped here; only the error is used.
    if (auto keys = ParseTunnel(tunnel); !keys) return keys.error();
  }
  // Comes after the loop, so the labels compared have already passed the name check.
  if (auto twice = FindNameGivenTwice(ItemsOf(config.Tunnels))) return twice;
  if (auto shared = FindSharedAddressProblem(config)) return shared;
  if (Error err = CheckAccessLogSettings(config)) return SettingFailure{"Access log settings is invalid.", "", err};
  if (Error err = CheckMetricsSettings(config)) return SettingFailure{"Metrics settings is invalid.", "", err};
  if (Error err = checkLifecycle(config)) return SettingFailure{"Reload and stop settings is invalid.", "", err};
  if (auto acme = FindAcmeProblem(config)) return acme;
  return std::nullopt;
}

void CheckSettings(const Config& config) {
  const auto problem = FindSettingsProblem(config);
  if (!problem) return;
  // An empty name marks a failure of the whole file, whose heading is passed without an argument.
  if (problem->TunnelName.empty()) Abort(kExitBadContent, problem->Err, problem->Heading);
  Abort(kExitBadContent, problem->Err, problem->Heading, {problem->TunnelName});
}

}  // namespace pellaquin
