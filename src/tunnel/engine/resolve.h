#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellaquin {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The addresses of a host for listening: an IP literal as it is, an empty
// host as every local address, a name through the resolver (blocking).
Result<Endpoints> ResolveForListen(const std::string& host, std::uint16_t port);

// The addresses of a host to dial, resolved without blocking the thread.
// Cancelling the resolver ends the lookup at once.
asio::awaitable<Result<Endpoints>> ResolveForDial(asio::ip::tcp::resolver& resolver, const std::string& host,
                                                  std::uint16_t port);

}  // namespace pellaquin
