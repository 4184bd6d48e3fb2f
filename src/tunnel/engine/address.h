#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/format.h"

namespace pellaquin {

// An Asio error as our Error: "op object: reason", the reason in lower case.
Error AsioError(std::string_view op, std::string_view object, const std::error_code& ec);

// How messages name a socket of this address text: "tcp host:port", or
// "unix /path" (or "unix @name") for a Unix socket's "unix:..." address.
std::string SocketName(std::string_view addressText);

}  // namespace pellaquin
