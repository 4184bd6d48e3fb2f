#pragma once

#include "tunnel/stream.h"

namespace pellaquin {

// Relays bytes both ways, each read written on at once, until either
// direction ends (end of stream or an error); then closes the backend, then
// the client. There is no half-close: bytes still on their way are dropped.
// A TLS client shakes hands on the relay's first read or write.
//
// Starts one task per direction on the streams' io_context and returns at
// once; the two tasks share the connections and nothing else, so an idle
// relay holds no more than their two small frames.
void pipeAndClose(Stream client, Stream backend);

}  // namespace pellaquin
