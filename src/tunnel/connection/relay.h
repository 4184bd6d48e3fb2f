#pragma once

#include <memory>

#include "tunnel/connection/connection.h"

namespace pellaquin {

// Relays bytes both ways, each read written on at once, until either
// direction ends (end of stream, an error, or the connection's End); then
// closes the backend, then the client, and gives the record its reason:
// the side whose end or failure stopped the relay. There is no half-close:
// bytes still on their way are dropped.
//
// Starts one task per direction on the connection's io_context and returns
// at once; the two tasks share the connection and nothing else, so an idle
// relay holds no more than their two small frames.
void pipeAndClose(std::shared_ptr<Connection> connection);

}  // namespace pellaquin
