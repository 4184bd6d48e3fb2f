#pragma once

namespace pellaquin {

// --show-pid: print the process ID when the tunnels start.
extern bool showPid;

// Starts every tunnel of globalConfig, reports "Start successfully." and runs
// until an interrupt, termination or quit signal ends the process (status 0).
[[noreturn]] void runDaemon();

}  // namespace pellaquin
