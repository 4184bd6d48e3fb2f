#pragma once

#include <string_view>

namespace pellaquin {

// Tells the service manager that started this process about a change of
// state: one or more "NAME=value" lines such as "READY=1", "STOPPING=1" or
// "STATUS=...". Does nothing when no manager asked for it (no NOTIFY_SOCKET
// in the environment), and a manager that cannot be reached is no reason to
// stop the tunnels, so failures are ignored.
void NotifyService(std::string_view state);

}  // namespace pellaquin
