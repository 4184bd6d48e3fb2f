#pragma once

#include <optional>
#include <string>

#include "config/records.h"

namespace pellaquin {

// What the process starts from, set once by the entry point and read in
// app/ alone: the layers below get what they need of it as arguments.

// The one configuration of the process: filled at start-up, read-only once
// the tunnels run.
extern Config globalConfig;

// The configuration file in use: the --config text as written, or the
// search candidate that was read.
extern std::string configFile;

// The --config option's value; empty when not given.
extern std::string configPath;

// The first element of the argument vector; absent when the vector was empty.
extern std::optional<std::string> invocationName;

}  // namespace pellaquin
