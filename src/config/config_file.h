#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Reads one configuration file (any file in the configuration dialect) into
// the record. Errors are returned as the platform and the reader give them.
// When `includedFiles` is given, the name of every file included is added to it.
Error ReadConfigFile(const std::string& path, Config& out, std::vector<std::string>* includedFiles = nullptr);

// Finds and reads the configuration into globalConfig and sets configFile:
// from configPath when given, else the first of ~/pellaquin.json,
// pellaquin.json beside the executable and /etc/pellaquin/config.json that
// exists. Every failure ends the process with its message.
void readConfig();

}  // namespace pellaquin
