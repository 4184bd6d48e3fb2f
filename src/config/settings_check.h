#pragma once

#include <optional>

#include "config/records.h"
#include "config/setting_error.h"

namespace pellaquin {

// Checks every key beyond the original set, in the order a start-up does:
// each tunnel's keys, the addresses tunnels share by name, the access log,
// the metrics, then the reload and stop keys. The first invalid one.
std::optional<SettingFailure> FindSettingsProblem(const Config& config);

// Ends the process (status 2) at the first problem; runs before anything is
// loaded or started.
void CheckSettings(const Config& config);

}  // namespace pellaquin
