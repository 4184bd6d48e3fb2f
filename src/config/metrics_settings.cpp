/*
 * Splits the metrics address by hand and turns a failed parse into an error naming the key. The
 * check drops the parsed result, so a text passes exactly when it parses.
 */
#include "config/metrics_settings.h"

#include "base/number.h"
#include "config/setting_error.h"

namespace pellaquin {

std::optional<MetricsAddress> ParseMetricsAddress(std::string_view text) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    // For "[::1]:9464" the host is "::1" and the rest ":9464".
    rest = text.substr(close + 1);
  } else {
    // The first colon splits, so an unbracketed "::1" has an empty host and fails.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  if (host.empty() || !rest.starts_with(':')) return std::nullopt;
  const std::string_view port = rest.substr(1);
  // Digits only: no sign, no spaces, which the number reader would allow.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::int64_t number = AtoiDef(port, 0);
  if (number < 1 || number > 65535) return std::nullopt;
  // Brackets or spaces in the host are a typing slip, never a name.
  if (host.find_first_of("[] \t") != std::string_view::npos) return std::nullopt;
  return MetricsAddress{std::string(host), number};
}

Error CheckMetricsSettings(const Config& config) {
  const TextSetting& metrics = config.Metrics;
  // A value of another JSON type counts as set but has no Value, so it ends in the error.
  if (!metrics.IsSet() || (metrics.Value && ParseMetricsAddress(*metrics.Value))) return {};
  return InvalidSetting("metrics", GivenText(metrics), R"(an address as "host:port" (an IPv6 address in brackets))");
}

}  // namespace pellaquin
