#pragma once

#include <asio/io_context.hpp>

#include "tunnel/observe/metrics.h"

namespace pellaquin {

// The metrics listener on the metrics address, run on `context`: GET
// /metrics answers the exposition, GET /healthz 200 when every tunnel
// listens and 503 otherwise, anything else 404; a malformed or oversized
// request 400. One request per connection, its lines ending in CR LF or LF.
// A bounded number of clients at a time, each with a short deadline for its
// request, so that a crowd of idle ones leaves the probes room and cannot
// tie up the process; one over the bound is answered 503. A listener that
// cannot open gives one warning; the tunnels go on without it.
void StartMetricsServer(asio::io_context& context, Metrics& metrics);

}  // namespace pellaquin
