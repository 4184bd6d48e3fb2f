/*
 * Decides whether tunnels may share one listening address and be told apart by server name.
 * CheckServerNames judges one listener's list by itself, while FindSharedAddressProblem groups the
 * tunnels by address and compares the members of each group. The group pass sees no names in a
 * list of the wrong type, so reporting that is left to CheckServerNames.
 */
#include "config/server_names.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

// A lone "*." leaves an empty name, which is refused.
bool isPattern(std::string_view name) { return IsHostName(name.starts_with("*.") ? name.substr(2) : name); }

std::string addressOf(const TCPListen& listen) { return listen.Addr + ':' + std::to_string(listen.Port); }

// The tunnels of each shared address, in the configuration's order.
std::map<std::string, std::vector<const Tunnel*>> byAddress(const Config& config) {
  // The pointers lead into config, which must outlive the map and keep its tunnels in place.
  std::map<std::string, std::vector<const Tunnel*>> groups;
  for (const Tunnel& tunnel : ItemsOf(config.Tunnels)) groups[addressOf(tunnel.Listen)].push_back(&tunnel);
  return groups;
}

bool anyNamed(const std::vector<const Tunnel*>& group) {
  return std::ranges::any_of(group, [](const Tunnel* tunnel) { return tunnel->Listen.ServerNames.IsSet(); });
}

std::optional<SettingFailure> problemOf(const std::string& address, const std::vector<const Tunnel*>& group) {
  const Tunnel* defaultTunnel = nullptr;
  std::map<std::string, const Tunnel*> owners;
  for (const Tunnel* tunnel : group) {
    const TCPListen& listen = tunnel->Listen;
    auto problem = [&](std::string text) { return SettingFailure{kListenHeading, tunnel->Name(), Error(std::move(text))}; };
    // Holds for the tunnel without names too: without TLS there is no hello to take a name from.
    if (!listen.Certs || listen.Certs->empty()) {
      return problem(Format("server-names: the tunnels sharing %s by name must all listen with TLS", {address}));
    }
    // Setting compares its optional as well, so an absent key and a written false count as
    // different.
    if (listen.AcceptProxy != group.front()->Listen.AcceptProxy || listen.ReusePort != group.front()->Listen.ReusePort) {
      return problem(Format("accept-proxy and reuse-port must be the same on every tunnel sharing %s", {address}));
    }
    // The PROXY header is read before the hello picks a tunnel, so whom it
    // may come from cannot differ by tunnel.
    if (listen.AcceptProxyFrom != group.front()->Listen.AcceptProxyFrom) {
      return problem(Format("accept-proxy-from must be the same on every tunnel sharing %s", {address}));
    }
    // One tunnel of the group may go without names and answers the rest; a second would leave the
    // choice open.
    if (!listen.ServerNames.IsSet()) {
      if (defaultTunnel) {
        return problem(Format("server-names: tunnel %s already answers the other names on %s",
                              {defaultTunnel->Name(), address}));
      }
      defaultTunnel = tunnel;
      continue;
    }
    for (const std::string& name : ItemsOf(listen.ServerNames.Value)) {
      // An existing entry is kept, so owner is the earlier tunnel. "A.example" and "a.example"
      // collide, as does a name repeated within one tunnel, but "*.b.example" and "x.b.example"
      // are different keys and may belong to different tunnels.
      const auto [owner, added] = owners.emplace(AsciiLower(name), tunnel);
      if (!added) {
        return problem(Format("server-names: %q is a name of tunnel %s too", {name, owner->second->Name()}));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, IsHostNameChar);
}

Error CheckServerNames(const TCPListen& listen) {
  const TextListSetting& names = listen.ServerNames;
  if (!names.IsSet()) return {};
  // An empty list is refused, not taken as absent: it counts as set, so its tunnel would be
  // neither named nor the default.
  if (!names.Value || names.Value->empty()) {
    return InvalidSetting("server-names", GivenText(names), "a list of server names");
  }
  for (const std::string& name : *names.Value) {
    if (!isPattern(name)) {
      return InvalidSetting("server-names", nlohmann::json(name).dump(), "a host name or \"*.\" and a host name");
    }
  }
  return {};
}

std::optional<SettingFailure> FindSharedAddressProblem(const Config& config) {
  for (const auto& [address, group] : byAddress(config)) {
    if (!anyNamed(group)) continue;  // shared without names: the second fails to listen, as ever
    if (auto problem = problemOf(address, group)) return problem;
  }
  return std::nullopt;
}

// A tunnel without names gives true when another on its address has them. The listener may itself
// be in the list, so a named tunnel alone on its address gives true as well.
bool SharesByName(const std::vector<Tunnel>& tunnels, const TCPListen& listen) {
  const std::string address = addressOf(listen);
  return std::ranges::any_of(tunnels, [&](const Tunnel& tunnel) {
    return tunnel.Listen.ServerNames.IsSet() && addressOf(tunnel.Listen) == address;
  });
}

}  // namespace pellaquin
