#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_network.h"
#include "config/records.h"

namespace pellaquin {

// Why settings cannot be used: the heading a start-up prints (a tunnel's
// name fills its %s) and the error. An invalid setting is the
// configuration's fault and ends a start-up (status 2); any other failure
// keeps only its tunnel from starting.
struct SettingFailure {
  const char* Heading;
  std::string TunnelName;  // empty for a key of the whole file
  Error Err;
  bool Invalid = true;

  // The heading as printed.
  std::string Text() const;
};

// The headings of a tunnel's invalid settings, by where the key is.
inline constexpr const char* kTunnelHeading = "Tunnel %s settings is invalid.";
inline constexpr const char* kListenHeading = "Tunnel %s listen settings is invalid.";
inline constexpr const char* kConnectHeading = "Tunnel %s connect settings is invalid.";

// A setting's value as the file gave it, as JSON text, for messages.
template <typename T>
std::string GivenText(const Setting<T>& setting) {
  return setting.Value ? nlohmann::json(*setting.Value).dump() : setting.Invalid;
}

// The error every check of a setting gives: "KEY: GIVEN is not WANTED".
inline Error InvalidSetting(std::string_view key, std::string_view given, std::string_view wanted) {
  return Error(std::string(key) + ": " + std::string(given) + " is not " + std::string(wanted));
}

// A count or a number of seconds: when set, a whole number of 0 or more.
inline Error CheckNotNegative(std::string_view key, const IntSetting& setting) {
  if (!setting.IsSet() || (setting.Value && *setting.Value >= 0)) return {};
  return InvalidSetting(key, GivenText(setting), "a whole number of 0 or more");
}

// A switch: when set, true or false.
inline Error CheckTrueOrFalse(std::string_view key, const BoolSetting& setting) {
  if (setting.Invalid.empty()) return {};
  return InvalidSetting(key, setting.Invalid, "true or false");
}

// A list of client networks: when set, each in CIDR notation.
inline Error CheckNetworks(std::string_view key, const TextListSetting& setting) {
  if (!setting.IsSet()) return {};
  if (!setting.Value) return InvalidSetting(key, setting.Invalid, "a list of networks in CIDR notation");
  for (const std::string& network : *setting.Value) {
    if (!IpNetwork::Parse(network)) return InvalidSetting(key, nlohmann::json(network).dump(), "a network in CIDR notation");
  }
  return {};
}

}  // namespace pellaquin
