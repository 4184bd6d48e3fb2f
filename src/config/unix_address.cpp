/*
 * Recognizes Unix socket addresses by their prefix, resolves their relative paths in the record
 * and checks them. UnixPathOf strips the prefix without looking, so an address must have passed
 * IsUnixAddress before it or CheckUnixAddress is used. The length limit applies to the path as it
 * stands then, directory included once resolved.
 */
#include "config/unix_address.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "config/setting_error.h"

namespace pellaquin {

bool IsUnixAddress(std::string_view address) { return address.starts_with(kUnixScheme); }

std::string SideName(const std::string& address, std::int64_t port) {
  return IsUnixAddress(address) ? address : Format("%s:%d", {address, port});
}

// The result views the caller's text and must not outlive it.
std::string_view UnixPathOf(std::string_view address) { return address.substr(kUnixScheme.size()); }

std::string ResolveUnixAddress(std::string_view configFile, std::string_view address) {
  if (!IsUnixAddress(address)) return std::string(address);
  const std::string_view socketPath = UnixPathOf(address);
  // An empty path stays empty, so that CheckUnixAddress can still reject it.
  if (socketPath.empty() || socketPath.front() == '/' || socketPath.front() == '@') return std::string(address);
  return std::string(kUnixScheme) + path::Join(path::Dir(configFile), socketPath);
}

void ResolveAddresses(Config& config, std::string_view configFile) {
  if (!config.Tunnels) return;
  for (Tunnel& tunnel : *config.Tunnels) {
    tunnel.Listen.Addr = ResolveUnixAddress(configFile, tunnel.Listen.Addr);
    tunnel.Connect.Addr = ResolveUnixAddress(configFile, tunnel.Connect.Addr);
    if (!tunnel.Connect.Backends.Value) continue;
    for (Backend& backend : *tunnel.Connect.Backends.Value) {
      if (backend.Addr.Value) *backend.Addr.Value = ResolveUnixAddress(configFile, *backend.Addr.Value);
    }
  }
}

Error CheckUnixAddress(std::string_view address, std::int64_t port) {
  const std::string_view socketPath = UnixPathOf(address);
  // A zero byte inside is refused because a file path would end there. The "@" counts as one of
  // the 107 bytes.
  const bool named = !socketPath.empty() && socketPath != "@" && socketPath.find('\0') == std::string_view::npos;
  if (!named || socketPath.size() > kMaxUnixPath) {
    return InvalidSetting("address", nlohmann::json(address).dump(),
                          "a Unix socket of at most 107 bytes (\"unix:/path\", \"unix:path\" or \"unix:@name\")");
  }
  if (port != 0) return Error("port: " + std::to_string(port) + " given with a Unix socket address, which takes none");
  return {};
}

std::optional<std::uint32_t> ParseSocketMode(const TextSetting& setting) {
  if (!setting.Value || setting.Value->empty()) return std::nullopt;
  std::uint32_t mode = 0;
  for (const char digit : *setting.Value) {
    if (digit < '0' || digit > '7') return std::nullopt;
    // "0660" runs through 0, 6, 54 and 432.
    mode = mode * 8 + static_cast<std::uint32_t>(digit - '0');
    // Testing after each digit keeps long texts from overflowing: mode never exceeds 511 * 8 + 7.
    // "1000" reaches 512 and fails.
    if (mode > 0777) return std::nullopt;
  }
  return mode;
}

}  // namespace pellaquin
