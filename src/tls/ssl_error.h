#pragma once

#include <string_view>

#include "base/error.h"

namespace pellaquin {

// An error reading "WHAT: REASON", REASON being the library's text for the
// oldest error in this thread's OpenSSL error queue (the root cause; the
// later entries only say which outer routine gave up). The queue is emptied,
// so the next operation starts clean. Without a queued error it is WHAT alone.
// Reason texts are fixed strings of the library: they never carry key bytes
// or pass phrases.
Error SslError(std::string_view what);

}  // namespace pellaquin
