/*
 * Turns a host and port into socket endpoints, once for listening, which blocks the caller, and
 * once for dialling, as a coroutine. Both try the host as an IP literal first, so a literal never
 * reaches the resolver. Both pass the port as digits with numeric_service, so no service name is
 * looked up.
 */
#include "tunnel/engine/resolve.h"

#include <algorithm>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "tunnel/engine/address.h"
#include "tunnel/engine/no_throw.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

// Three resolver codes, the temporary host_not_found_try_again among them, fold into one message;
// other codes go through AsioError.
Error lookupError(const std::string& host, const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return Error("lookup " + host + ": no such host");
  }
  return AsioError("lookup", host, ec);
}

std::optional<asio::ip::address> literal(const std::string& host) {
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

Endpoints fromResults(const tcp::resolver::results_type& results) {
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

Result<Endpoints> ResolveForListen(const std::string& host, std::uint16_t port) {
  if (host.empty()) return Endpoints{tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  if (const auto address = literal(host)) return Endpoints{tcp::endpoint(*address, port)};
  asio::io_context context;
  tcp::resolver resolver(context);
  std::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return Fail(lookupError(host, ec));
  // The partition below is stable, so the resolver's order holds within each family: v6a, v4a,
  // v6b, v4b becomes v4a, v4b, v6a, v6b.
  Endpoints endpoints = fromResults(results);
  // Like most servers, a name with both kinds of address listens on IPv4.
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return endpoints;
}

// Both references are used across the suspension, host again for the error text, so the caller
// must keep them alive until this completes.
asio::awaitable<Result<Endpoints>> ResolveForDial(tcp::resolver& resolver, const std::string& host,
                                                  std::uint16_t port) {
  if (const auto address = literal(host)) co_return Endpoints{tcp::endpoint(*address, port)};
  // An empty host dials the local system, as with most network tools.
  const std::string name = host.empty() ? "localhost" : host;
  auto [ec, results] = co_await resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service,
                                                       kNoThrow);
  if (ec) co_return Fail(lookupError(host, ec));
  co_return fromResults(results);
}

}  // namespace pellaquin
