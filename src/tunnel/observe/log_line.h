#pragma once

#include <chrono>
#include <string>

#include "config/access_log_settings.h"
#include "tunnel/observe/connection_record.h"

namespace pellaquin {

// The access log's line for a finished connection, newline included: every
// field of the record as key=value pairs (text), or as one JSON object.
std::string FormatLogLine(const ConnectionRecord& record, LogFormat format);

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:34:56.789Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

}  // namespace pellaquin
