#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Reads one configuration file (any file in the configuration dialect) into
// the record. Errors are returned as the platform and the reader give them.
// When `includedFiles` is given, the name of every file included is added to it.
Error ReadConfigFile(const std::string& path, Config& out, std::vector<std::string>* includedFiles = nullptr);

// A file name from the configuration: trimmed, and when relative, joined to
// the directory of the configuration file that names it and cleaned. An
// absolute name is used as written; an empty one stays empty.
std::string ResolveConfigName(std::string_view configFile, std::string_view name);

// Finds and reads the configuration into `config` and returns the file
// read: `configPath` (the --config value) when given, else the first of
// ~/pellaquin.json, pellaquin.json beside the executable (found from its
// invocation name) and /etc/pellaquin/config.json that exists. Every
// failure ends the process with its message.
std::string readConfig(const std::string& configPath, const std::optional<std::string>& invocationName,
                       Config& config);

}  // namespace pellaquin
