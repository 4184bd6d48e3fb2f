#pragma once

#include <asio/io_context.hpp>

#include "tunnel/access_log.h"

namespace pellaquin {

// An interrupt, termination or quit signal ends the process at once: an
// empty line on standard output, status 0, open connections simply cut.
void EndOnSignals(asio::io_context& context);

// SIGUSR1 has the access log open its file again, for log rotation. Without
// an access log the signal keeps its default effect.
void ReopenOnSignal(asio::io_context& context, AccessLog& log);

}  // namespace pellaquin
