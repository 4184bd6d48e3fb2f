#pragma once

#include <asio/io_context.hpp>

#include "tunnel/metrics.h"

namespace pellaquin {

// The metrics listener on the metrics address, run on `context`: GET
// /metrics answers the exposition, GET /healthz 200 when every tunnel
// listens and 503 otherwise, anything else 404; a malformed or oversized
// request 400. One request per connection. Few clients at a time, each
// with a deadline, so it cannot be used to tie up the process. A listener
// that cannot open gives one warning; the tunnels go on without it.
void StartMetricsServer(asio::io_context& context, Metrics& metrics);

}  // namespace pellaquin
