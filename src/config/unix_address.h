#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Unix-domain socket addresses, on either side of a tunnel: "unix:/path",
// "unix:relative/path" (relative to the configuration file, like every file
// name) and "unix:@name" (Linux's abstract namespace, no file). Such a side
// has no port.

inline constexpr std::string_view kUnixScheme = "unix:";
// The longest socket name the system takes: sun_path less its closing zero
// (an abstract name's leading zero takes the place of the "@").
inline constexpr std::size_t kMaxUnixPath = 107;

bool IsUnixAddress(std::string_view address);

// A side or backend as names show it: "address:port", or a Unix socket's address alone.
std::string SideName(const std::string& address, std::int64_t port);

// What follows "unix:": a path, or "@name".
std::string_view UnixPathOf(std::string_view address);

// The address with a relative socket path joined to the directory of the
// configuration file that names it; any other address as it is.
std::string ResolveUnixAddress(std::string_view configFile, std::string_view address);

// Resolves both sides' addresses of every tunnel, as the launcher and a
// reload do before the tunnels' files load (so that the hand-off file and
// every name past that point carry the resolved path).
void ResolveAddresses(Config& config, std::string_view configFile);

// A Unix address names a socket the system can take, and comes without a
// port (read as 0 when absent).
Error CheckUnixAddress(std::string_view address, std::int64_t port);

// "socket-mode": octal text from "0" to "0777"; none when it is not.
std::optional<std::uint32_t> ParseSocketMode(const TextSetting& setting);

}  // namespace pellaquin
