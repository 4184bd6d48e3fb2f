#pragma once

#include <asio/io_context.hpp>

#include "tunnel/access_log.h"
#include "tunnel/connection_census.h"
#include "tunnel/reloader.h"
#include "tunnel/tunnel_set.h"

namespace pellaquin {

// What the process does on its signals, all on one context, best one that
// carries no connections: a reload reads files and parses keys. SIGHUP reloads
// the configuration, and so does a change of a watched file. SIGTERM ends
// the process, after a drain when "drain-timeout" is set: no new
// connections, open ones finish for up to that long, and their access log
// lines (`log` may be null) are written. SIGINT and SIGQUIT (and any of the
// three during a drain) end it at once: an empty line on standard output,
// status 0, open connections simply cut.
void ControlBySignals(asio::io_context& context, Reloader& reloader, TunnelSet& tunnels,
                      const ConnectionCensus& census, AccessLog* log);

// SIGUSR1 has the access log open its file again, for log rotation. Without
// an access log the signal keeps its default effect.
void ReopenOnSignal(asio::io_context& context, AccessLog& log);

}  // namespace pellaquin
