/*
 * Picks the tunnel for a requested server name by scanning the routes in their given order, once
 * for exact patterns and once for wildcards, then falling back to a route without names.
 */
#include "tunnel/connection/routes.h"

#include <algorithm>

#include "base/client_hello.h"

namespace pellaquin {
namespace {

bool isWildcard(const std::string& pattern) { return pattern.starts_with("*."); }

bool answersAll(const Route& route) { return route.Settings->Keys.Listen.ServerNames.empty(); }

// A route naming `name` among its patterns of one kind (exact or wildcard).
const Route* naming(const std::vector<Route>& routes, const std::string& name, bool wildcard) {
  for (const Route& route : routes) {
    for (const std::string& pattern : route.Settings->Keys.Listen.ServerNames) {
      if (isWildcard(pattern) == wildcard && ServerNameMatches(pattern, name)) return &route;
    }
  }
  return nullptr;
}

}  // namespace

Routes::Routes(Route only) : Routes({std::move(only)}, false) {}

Routes::Routes(std::vector<Route> routes, bool byName) : routes_(std::move(routes)), byName_(byName) {}

Routes Routes::ByName(std::vector<Route> routes) { return Routes(std::move(routes), true); }

const Route& Routes::Front() const {
  const auto fallback = std::ranges::find_if(routes_, answersAll);
  // Needs at least one route: front() of an empty vector is undefined.
  return fallback != routes_.end() ? *fallback : routes_.front();
}

const Route* Routes::Pick(const std::optional<std::string>& name) const {
  if (name) {
    // With "*.example.com" listed before "a.example.com", the name "a.example.com" still gets the
    // second route, as the exact pass runs first.
    if (const Route* exact = naming(routes_, *name, false)) return exact;
    if (const Route* wildcard = naming(routes_, *name, true)) return wildcard;
  }
  const Route& front = Front();
  // Front may have returned a first route that has names, which must not answer for others.
  return answersAll(front) ? &front : nullptr;
}

}  // namespace pellaquin
