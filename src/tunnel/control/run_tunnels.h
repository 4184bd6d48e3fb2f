#pragma once

#include <cstdint>
#include <string>

#include "config/records.h"

namespace pellaquin {

struct RunOptions {
  std::string ConfigFile;  // where the configuration was read from, and a reload reads it again
  bool ShowPid = false;    // print the process ID when the tunnels start
  bool Mono = false;       // plain text instead of colours (--mono)
  std::string Version;   // the program's version and build, for the metrics
  std::int64_t Build = 0;
};

// Starts every tunnel of the configuration, reports "Start successfully."
// (and readiness to a service manager once every tunnel listens or has
// failed) and runs until an interrupt, termination or quit signal ends the
// process (status 0); a hang-up signal reloads the configuration file. The tunnels
// take what they need; the key texts and pass phrases left in `config` are
// wiped (those of the keys are kept apart for reloads).
[[noreturn]] void RunTunnels(Config& config, const RunOptions& options);

}  // namespace pellaquin
