#pragma once

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Checks the listening side's time-outs and connection limit (each, when
// set, a whole number of 0 or more) and its ticket-keys file name. The
// error names the key.
Error CheckListenLimits(const TCPListen& listen);

}  // namespace pellaquin
