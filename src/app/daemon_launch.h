#pragma once

#include <string>

#include "platform/users.h"

namespace pellaquin {

// Who the background process runs as, and the configuration it is handed.
struct LaunchTarget {
  UserIds Ids;
  std::string Snapshot;  // globalConfig as JSON, loaded texts and pass phrases included
};

// Fills an empty user of globalConfig with the current user's login name,
// resolves the user and group to IDs and encodes globalConfig. Runs before
// the foreground mode too, so a bad user or group fails there as well. Every
// failure ends the process with status 4.
LaunchTarget resolveTarget();

// Writes the snapshot to the hand-off file, wipes it, and starts this
// executable with --daemon as the target user and group; returns once that
// process has read and removed the file. A pass phrase the file cannot carry
// ends the process with status 2 before anything starts; every other failure
// removes the hand-off file and ends the process with status 4.
void launchBackground(LaunchTarget& target);

// The background side before the tunnels start: --config is required, and the
// hand-off file it names is removed (a file outside the temporary directory
// is left alone); then the launcher, if it waits, is told. The configuration
// file the launcher read becomes configFile, for reloads.
void enterBackground();

}  // namespace pellaquin
