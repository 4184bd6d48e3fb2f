#pragma once

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Checks the listening side's time-outs and connection limit (each, when
// set, a whole number of 0 or more), its ticket-keys file name and its
// ocsp setting ("auto" or a file name). The error names the key.
Error CheckListenLimits(const TCPListen& listen);

// True when the listening side fetches OCSP responses ("ocsp": "auto")
// rather than reading them from a file.
bool FetchesOcsp(const TCPListen& listen);

}  // namespace pellaquin
