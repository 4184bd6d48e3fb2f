#pragma once

#include <asio/io_context.hpp>

namespace pellaquin {

// An interrupt, termination or quit signal ends the process at once: an
// empty line on standard output, status 0, open connections simply cut.
void EndOnSignals(asio::io_context& context);

}  // namespace pellaquin
