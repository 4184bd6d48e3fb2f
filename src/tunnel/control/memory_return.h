#pragma once

#include <asio/io_context.hpp>

#include "tunnel/observe/connection_census.h"

namespace pellaquin {

// A burst of connections leaves the heap full of freed memory between the
// blocks that live on (each TLS connection's own state); the C library
// keeps those pages. After activity, the first quiet half second hands them
// back to the system, so an idle process is as small as what it holds.

// Starts the watch on the context, which looks for activity in the census
// of connections opened and closed; it runs as long as the context does.
void StartMemoryReturn(asio::io_context& context, const ConnectionCensus& census);

}  // namespace pellaquin
