#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/connection/tunnel_settings.h"

namespace pellaquin {

// A tunnel as a listener hands connections to it: the settings new
// connections start with and the count of its open ones.
struct Route {
  std::shared_ptr<const TunnelSettings> Settings;
  std::shared_ptr<ConnectionSlots> Slots;
};

// The tunnels one listener answers for: a single one, or several sharing
// its address and picked by the server name the client asks for.
class Routes {
 public:
  // One tunnel alone on its address, whatever name a client asks for.
  explicit Routes(Route only);
  // Tunnels sharing an address by name, in the configuration's order.
  static Routes ByName(std::vector<Route> routes);

  bool PicksByName() const { return byName_; }

  // The tunnel a connection belongs to before its name is known: the one
  // without names (it answers every other name), else the first.
  const Route& Front() const;

  // The tunnel for the name asked for: one naming it exactly, else one
  // naming it by wildcard, else the one without names; null when none.
  const Route* Pick(const std::optional<std::string>& name) const;

 private:
  Routes(std::vector<Route> routes, bool byName);

  std::vector<Route> routes_;
  bool byName_;
};

}  // namespace pellaquin
