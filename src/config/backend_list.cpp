/*
 * Checks the connecting side's settings and turns them into ConnectKeys, which hold a list of
 * backends whichever way they were written. ParseBackends takes one of two paths: without
 * "backends" it makes a list of one from "address" and "port"; with it, checkList stops at the
 * first problem it finds, and pooledKeysOf converts what passed. The conversion dereferences
 * values without testing them, so it must follow a successful checkList, and a check dropped there
 * needs a test in the conversion. BackendsName stands apart: it tolerates missing values and needs
 * no check first.
 */
#include "config/backend_list.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/setting_error.h"
#include "config/unix_address.h"

namespace pellaquin {
namespace {

// Beyond this, weights only make the balancing's sums larger.
constexpr std::int64_t kMaxWeight = 1000;

constexpr std::array<std::pair<const char*, Balance>, 3> kBalances{{
    {"round-robin", Balance::RoundRobin},
    {"least-connections", Balance::LeastConnections},
    {"first", Balance::First},
}};

// The index counts from zero: the second backend's port is "backends[1].port".
std::string backendKey(std::size_t index, std::string_view key) {
  return Format("backends[%d].%s", {index, key});
}

// When set, a whole number from `low` to `high`.
Error checkRange(std::string_view key, const IntSetting& setting, std::int64_t low, std::int64_t high) {
  // A value that is not a whole number is set but has no Value, so it fails here like one out of
  // range.
  if (!setting.IsSet() || (setting.Value && *setting.Value >= low && *setting.Value <= high)) return {};
  return InvalidSetting(key, GivenText(setting), Format("a whole number from %d to %d", {low, high}));
}

// A backend on a Unix socket: its address checked, no port, and a name to
// verify a TLS backend's certificate against, since the address has none.
Error checkUnixBackend(const TCPConnect& connect, const std::string& address, std::int64_t port) {
  if (Error err = CheckUnixAddress(address, port)) return err;
  // An "allow" rule stands in for the name.
  if (connect.ConnectTLS && connect.ServerName.empty() && ServerVerifyOf(connect.ServerVerify) != ServerVerify::Skip &&
      !connect.Allow.IsSet()) {
    return Error("server-name: needed to verify the certificate of a TLS backend on a Unix socket");
  }
  return {};
}

Error checkPort(const TCPConnect& connect, std::size_t index, const Backend& backend) {
  const std::string& address = *backend.Addr.Value;
  if (IsUnixAddress(address)) {
    // A port of 0 is let through, since it stands for no port.
    if (backend.Port.IsSet() && backend.Port.Value != 0) {
      return Error(backendKey(index, "port") + ": " + GivenText(backend.Port) +
                   " given with a Unix socket address, which takes none");
    }
    const Error err = checkUnixBackend(connect, address, 0);
    // The server name's message starts with its key, so the prefix turns "server-name: ..." into
    // "backends[1].server-name: ...".
    return err ? Error(backendKey(index, err.Message())) : err;
  }
  if (!backend.Port.IsSet()) return Error(Format("backends[%d]: %s needs a \"port\"", {index, GivenText(backend.Addr)}));
  if (!backend.Port.Value || *backend.Port.Value < 1 || *backend.Port.Value > 65535) {
    return InvalidSetting(backendKey(index, "port"), GivenText(backend.Port), "a port from 1 to 65535");
  }
  return {};
}

Error checkBackend(const TCPConnect& connect, std::size_t index, const Backend& backend) {
  if (!backend.Addr.IsSet()) return Error(Format("backends[%d]: needs an \"address\"", {index}));
  if (!backend.Addr.Value || TrimSpace(*backend.Addr.Value).empty()) {
    return InvalidSetting(backendKey(index, "address"), GivenText(backend.Addr),
                          "a host name, an IP address or \"unix:\" and a path");
  }
  // checkPort dereferences the address, so the test above has to come first.
  if (Error err = checkPort(connect, index, backend)) return err;
  return checkRange(backendKey(index, "weight"), backend.Weight, 1, kMaxWeight);
}

Error checkHealth(const Setting<HealthCheck>& health) {
  if (!health.IsSet()) return {};
  if (!health.Value) {
    return InvalidSetting("health-check", health.Invalid, R"(an object of "interval", "timeout", "rise" and "fall")");
  }
  constexpr std::int64_t kMax = 86400;  // a day: longer says nothing about health
  // The pairs hold pointers, so the settings are not copied; the one range serves seconds and
  // counts alike.
  for (const auto& [key, setting] : {std::pair{"interval", &health.Value->Interval}, std::pair{"timeout", &health.Value->Timeout},
                                     std::pair{"rise", &health.Value->Rise}, std::pair{"fall", &health.Value->Fall}}) {
    if (Error err = checkRange(std::string("health-check.") + key, *setting, 1, kMax)) return err;
  }
  return {};
}

std::optional<Balance> balanceOf(const TextSetting& setting) {
  // Absent gives the default, while a set but unknown value gives nothing, which checkList
  // reports.
  if (!setting.IsSet()) return Balance::RoundRobin;
  const auto found = std::ranges::find_if(kBalances, [&](const auto& entry) { return setting.Value == entry.first; });
  return found == kBalances.end() ? std::nullopt : std::optional(found->second);
}

// The keys that share clients among a list make no sense without one.
Error checkPoolKeysHaveList(const TCPConnect& connect) {
  for (const auto& [key, set] : {std::pair{"balance", connect.Balance.IsSet()}, std::pair{"retries", connect.Retries.IsSet()},
                                 std::pair{"health-check", connect.Health.IsSet()}}) {
    if (set) return Error(std::string(key) + ": needs \"backends\"");
  }
  return {};
}

Error checkList(const TCPConnect& connect) {
  const Setting<std::vector<Backend>>& list = connect.Backends;
  if (!list.Value || list.Value->empty()) {
    return InvalidSetting("backends", list.Value ? "[]" : list.Invalid, "a list of at least one backend");
  }
  // Either key beside a list would leave two answers to where to connect.
  if (!connect.Addr.empty() || connect.Port != 0) return Error(R"(backends: takes the place of "address" and "port")");
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < list.Value->size(); ++i) {
    const Backend& backend = (*list.Value)[i];
    if (Error err = checkBackend(connect, i, backend)) return err;
    // checkBackend has passed, so the address is there; a missing port can only be a Unix socket's
    // and counts as 0. The same host on two ports makes two texts and is no duplicate.
    std::string text = HostPort(*backend.Addr.Value, backend.Port.Value.value_or(0));
    if (std::ranges::find(seen, text) != seen.end()) {
      return Error(Format("backends[%d]: %s is given twice", {i, GivenText(backend.Addr)}));
    }
    seen.push_back(std::move(text));
  }
  if (!balanceOf(connect.Balance)) {
    return InvalidSetting("balance", GivenText(connect.Balance), R"("round-robin", "least-connections" or "first")");
  }
  if (Error err = CheckNotNegative("retries", connect.Retries)) return err;
  return checkHealth(connect.Health);
}

// What a TLS backend is asked for and verified as: "server-name", else its
// host (a Unix socket has none).
std::string serverNameOf(const TCPConnect& connect, const std::string& address) {
  // With no "server-name", each listed host is verified under its own address; with one, they all
  // share it.
  return connect.ServerName.empty() && !IsUnixAddress(address) ? address : connect.ServerName;
}

// Keys left out keep the defaults that HealthCheckKeys starts with.
HealthCheckKeys healthKeysOf(const HealthCheck& check) {
  HealthCheckKeys keys;
  if (check.Interval.Value) keys.Interval = Seconds{*check.Interval.Value};
  if (check.Timeout.Value) keys.Timeout = Seconds{*check.Timeout.Value};
  keys.Rise = check.Rise.Value.value_or(keys.Rise);
  keys.Fall = check.Fall.Value.value_or(keys.Fall);
  return keys;
}

ConnectKeys pooledKeysOf(const TCPConnect& connect) {
  ConnectKeys keys;
  keys.Pooled = true;
  for (const Backend& backend : *connect.Backends.Value) {
    const std::string& address = *backend.Addr.Value;
    keys.Backends.push_back({SideAddressOf(address, backend.Port.Value.value_or(0)), serverNameOf(connect, address),
                             backend.Weight.Value.value_or(1)});
  }
  // checkList has refused unknown values, so there is a result to dereference.
  keys.Balancing = *balanceOf(connect.Balance);
  // Two more tries by default, never more than there are other backends.
  const auto others = static_cast<std::int64_t>(keys.Backends.size()) - 1;
  // With three backends, the default of 2 stands and a setting of 5 becomes 2; with two, the
  // default becomes 1; with one, there is no other to try and it becomes 0.
  keys.Retries = std::min(connect.Retries.Value.value_or(2), others);
  if (connect.Health.Value) keys.Health = healthKeysOf(*connect.Health.Value);
  return keys;
}

}  // namespace

std::expected<ConnectKeys, Error> ParseBackends(const TCPConnect& connect) {
  if (!connect.Backends.IsSet()) {
    // Without a list, the keys that need one are refused before the single address is looked at.
    if (Error err = checkPoolKeysHaveList(connect)) return std::unexpected(err);
    if (IsUnixAddress(connect.Addr)) {
      if (Error err = checkUnixBackend(connect, connect.Addr, connect.Port)) return std::unexpected(err);
    }
    ConnectKeys keys;
    // Pooled keeps its default on this path, and the weight is the one a list entry gets when it
    // names none.
    keys.Backends.push_back({SideAddressOf(connect.Addr, connect.Port), serverNameOf(connect, connect.Addr), 1});
    return keys;
  }
  if (Error err = checkList(connect)) return std::unexpected(err);
  return pooledKeysOf(connect);
}

std::string BackendsName(const TCPConnect& connect) {
  // A missing or empty list falls back to the single address, and value_or below stands in for
  // absent parts, so an invalid configuration still gets a tunnel name for its error message.
  if (!connect.Backends.Value || connect.Backends.Value->empty()) return SideName(connect.Addr, connect.Port);
  std::string names;
  for (const Backend& backend : *connect.Backends.Value) {
    if (!names.empty()) names += ',';
    names += SideName(backend.Addr.Value.value_or(""), backend.Port.Value.value_or(0));
  }
  return names;
}

}  // namespace pellaquin
