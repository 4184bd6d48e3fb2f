#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Where the metrics listener listens: a host name or IP address (an IPv6
// one without its brackets) and a port.
struct MetricsAddress {
  std::string Host;
  std::int64_t Port = 0;
};

// Reads "host:port", with an IPv6 address in brackets ("[::1]:9464"); the
// host must be given and the port be 1 to 65535. Nothing when it is not so.
std::optional<MetricsAddress> ParseMetricsAddress(std::string_view text);

// Checks the "metrics" key: when set, an address as ParseMetricsAddress
// reads it. The error names the key.
Error CheckMetricsSettings(const Config& config);

}  // namespace pellaquin
