#pragma once

#include <expected>

#include "base/error.h"
#include "config/records.h"
#include "config/tunnel_keys.h"

namespace pellaquin {

// The connecting side's backends and how they are shared: the one of
// "address" and "port" (dialed once, as it always was), or the "backends"
// list with "balance", "retries" and "health-check". Fails on the first
// invalid key of these.
std::expected<ConnectKeys, Error> ParseBackends(const TCPConnect& connect);

// The backends of a tunnel as its name shows them: "host:port", or each of
// the list's, comma-separated.
std::string BackendsName(const TCPConnect& connect);

}  // namespace pellaquin
