#pragma once

#include "tunnel/engine/relay_build.h"

// The relay's Linux path: splice(2) between plain sockets and readiness kept
// by an epoll instance of our own. Elsewhere, and in a build configured with
// PELLAQUIN_PORTABLE (so that path stays built and tested here), the relay
// copies through a buffer and waits through Asio alone.
#if defined(__linux__) && !defined(PELLAQUIN_PORTABLE)
#define PELLAQUIN_LINUX_RELAY 1
#endif
