#pragma once

#include <asio/io_context.hpp>

#include "tunnel/control/reloader.h"
#include "tunnel/control/tunnel_set.h"
#include "tunnel/observe/access_log.h"
#include "tunnel/observe/connection_census.h"

namespace pellaquin {

// What the process does on its signals, all on the control context, which
// carries no connections: a reload reads files and parses keys. SIGHUP
// reloads the configuration, and so does a change of a watched file.
// SIGUSR1 has the access log (`log` may be null) open its file again, for
// log rotation; without an access log it does nothing, so that a rotation
// signalling every instance leaves them all running. SIGTERM ends the
// process, after a drain when "drain-timeout" is set: no new connections,
// open ones finish for up to that long, and their access log lines are
// written. SIGINT and SIGQUIT (and any of the three during a drain) end it
// at once: an empty line on standard output, status 0, open connections
// simply cut.
void ControlBySignals(asio::io_context& context, Reloader& reloader, TunnelSet& tunnels,
                      const ConnectionCensus& census, AccessLog* log);

}  // namespace pellaquin
