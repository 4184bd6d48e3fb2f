#pragma once

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Checks the listening side's time-outs and connection limit: each, when
// set, must be a whole number of 0 or more. The error names the key.
Error CheckListenLimits(const TCPListen& listen);

// Ends the process (status 2) at the first tunnel whose limits or edge
// settings (config/edge_settings.h) are invalid, naming the tunnel and the
// side; runs before anything is loaded or started.
void CheckTunnelLimits(const Config& config);

}  // namespace pellaquin
