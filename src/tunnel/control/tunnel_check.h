#pragma once

#include "config/records.h"

namespace pellaquin {

// Builds every tunnel's settings, TLS contexts included, as a start would,
// without listening, and reports what a start would report: a warning for
// each tunnel that cannot start, and the end of the process (status 4) when
// none can. The key texts and pass phrases of `config` are wiped.
void CheckTunnels(Config& config);

}  // namespace pellaquin
