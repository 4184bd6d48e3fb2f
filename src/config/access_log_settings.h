#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

enum class LogFormat { Text, Json };

// Values of "access-log" that name a standard stream instead of a file.
inline constexpr std::string_view kLogToStderr = "stderr";
inline constexpr std::string_view kLogToStdout = "stdout";

bool IsStandardStream(std::string_view destination);

// The access log's destination as the background process opens it and a
// reload compares it: a file name resolved against the configuration file;
// a standard stream as it is.
void ResolveAccessLogName(TextSetting& destination, std::string_view configFile);

// The format "access-log-format" asks for; text when absent, nothing when
// the value is not a known format.
std::optional<LogFormat> ParseLogFormat(const TextSetting& setting);

// Checks the access log's keys: a destination that is a non-blank text, a
// known format, and client networks in CIDR notation. The error names the key.
Error CheckAccessLogSettings(const Config& config);

}  // namespace pellaquin
