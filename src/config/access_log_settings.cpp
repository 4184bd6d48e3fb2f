#include "config/access_log_settings.h"

#include <nlohmann/json.hpp>

#include "base/ip_network.h"
#include "base/text.h"
#include "config/config_file.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

Error checkSkip(const TextListSetting& skip) {
  if (!skip.IsSet()) return {};
  if (!skip.Value) return InvalidSetting("access-log-skip", skip.Invalid, "a list of networks in CIDR notation");
  for (const std::string& network : *skip.Value) {
    if (!IpNetwork::Parse(network)) {
      return InvalidSetting("access-log-skip", nlohmann::json(network).dump(), "a network in CIDR notation");
    }
  }
  return {};
}

}  // namespace

bool IsStandardStream(std::string_view destination) {
  return destination == kLogToStderr || destination == kLogToStdout;
}

void ResolveAccessLogName(TextSetting& destination, std::string_view configFile) {
  std::optional<std::string>& name = destination.Value;
  if (name && !IsStandardStream(*name)) *name = ResolveConfigName(configFile, *name);
}

std::optional<LogFormat> ParseLogFormat(const TextSetting& setting) {
  if (!setting.IsSet() || setting.Value == "text") return LogFormat::Text;
  if (setting.Value == "json") return LogFormat::Json;
  return std::nullopt;
}

Error CheckAccessLogSettings(const Config& config) {
  const TextSetting& destination = config.AccessLog;
  if (destination.IsSet() && (!destination.Value || TrimSpace(*destination.Value).empty())) {
    return InvalidSetting("access-log", GivenText(destination), R"(a file name, "stderr" or "stdout")");
  }
  if (!ParseLogFormat(config.AccessLogFormat)) {
    return InvalidSetting("access-log-format", GivenText(config.AccessLogFormat), R"("text" or "json")");
  }
  return checkSkip(config.AccessLogSkip);
}

}  // namespace pellaquin
