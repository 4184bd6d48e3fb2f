#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/setting_error.h"

namespace pellaquin {

// Tunnels may share a listening address when they name the servers they
// answer for ("server-names"): the client hello picks one of them, and at
// most one without the key answers every other name.

// A host name: labels of letters, digits, "-" and "_" between single dots.
bool IsHostName(std::string_view name);

// Checks one listening side's "server-names": a list of host names, each
// exact or "*." and a name for one label more. The error names the key.
Error CheckServerNames(const TCPListen& listen);

// A tunnel whose listening address it shares with others by name, and why
// they cannot share it: not all of them listen with TLS, more than one has
// no names, a name is given twice, or they disagree on how the address is
// opened ("accept-proxy", "reuse-port"). Under the tunnel's listen heading.
std::optional<SettingFailure> FindSharedAddressProblem(const Config& config);

// Whether the tunnels on this listening address are picked by name.
bool SharesByName(const std::vector<Tunnel>& tunnels, const TCPListen& listen);

}  // namespace pellaquin
