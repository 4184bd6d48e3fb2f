#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// The first invalid key beyond the original set: the heading a start-up
// prints for it ("Metrics settings is invalid."; the tunnel's name fills
// the heading's %s when the key is a tunnel's) and the error naming it.
struct SettingsProblem {
  const char* Heading;
  std::string TunnelName;  // empty for a key of the whole file
  Error Err;

  // The heading as printed.
  std::string Text() const;
};

// Checks every such key of the configuration, in the order a start-up does:
// each tunnel's listening limits, the access log, the metrics, then the
// reload and stop keys.
std::optional<SettingsProblem> FindSettingsProblem(const Config& config);

// Ends the process (status 2) at the first problem; runs before anything is
// loaded or started.
void CheckSettings(const Config& config);

}  // namespace pellaquin
