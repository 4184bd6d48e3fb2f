#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace pellaquin {

// "host:port", with the host in brackets when it holds a ':' (IPv6). The
// host is used as configured: neither trimmed nor validated.
std::string HostPort(std::string_view host, std::int64_t port);

// An Asio error as our Error: "op object: reason", the reason in lower case.
Error AsioError(std::string_view op, std::string_view object, const std::error_code& ec);

}  // namespace pellaquin
