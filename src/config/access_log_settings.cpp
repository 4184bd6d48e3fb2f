/*
 * Turns the access log's destination and format settings into usable values; the check goes
 * through the same parser, so a format it accepts is one the parser knows.
 */
#include "config/access_log_settings.h"

#include "base/text.h"
#include "config/config_file.h"
#include "config/setting_error.h"

namespace pellaquin {

bool IsStandardStream(std::string_view destination) {
  return destination == kLogToStderr || destination == kLogToStdout;
}

void ResolveAccessLogName(TextSetting& destination, std::string_view configFile) {
  std::optional<std::string>& name = destination.Value;
  // The stream names skip the path join: beside /etc/pellaquin/config.json, "stderr" would
  // otherwise become the file /etc/pellaquin/stderr.
  if (name && !IsStandardStream(*name)) *name = ResolveConfigName(configFile, *name);
}

std::optional<LogFormat> ParseLogFormat(const TextSetting& setting) {
  // A key given with something other than a text is set but has no Value, so it equals neither
  // word and ends as nothing.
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
  return CheckNetworks("access-log-skip", config.AccessLogSkip);
}

}  // namespace pellaquin
