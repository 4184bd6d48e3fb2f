#include "tunnel/observe/log_line.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/text.h"

namespace pellaquin {
namespace {

using Duration = ConnectionRecord::Clock::duration;
using TimePoint = std::chrono::system_clock::time_point;

// How many bytes at value[pos] stand in a text line as they are: a
// printable ASCII character, or a valid UTF-8 character other than a C1
// control (a terminal acts on those: 0x9b alone starts an escape sequence).
// 0 for a byte written as \xNN: a control character or not valid UTF-8.
std::size_t plainLength(std::string_view value, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(value[pos]);
  if (c < 0x80) return c >= ' ' && c != 0x7f ? 1 : 0;
  std::uint32_t rune = 0;
  const std::size_t len = DecodeUtf8(value, pos, rune);
  return len > 0 && rune > 0x9f ? len : 0;
}

// A value that a reader splitting on blanks and on the first "=" would
// misread, or that holds bytes written escaped, is quoted, with its quotes
// and backslashes escaped. A C1 control or invalid UTF-8 is escaped byte by
// byte, so the line shows exactly what the peer sent.
void appendText(std::string& line, std::string_view value) {
  const std::size_t start = line.size();
  bool quoted = value.empty();
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
      quoted = true;
      ++i;
    } else if (const std::size_t plain = plainLength(value, i)) {
      line += value.substr(i, plain);
      quoted = quoted || c == ' ' || c == '=';
      i += plain;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
      quoted = true;
      ++i;
    }
  }
  if (quoted) {
    line.insert(start, 1, '"');
    line += '"';
  }
}

std::string textLine(const ConnectionRecord& record) {
  std::string line;
  ForEachField(record, [&](std::string_view key, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if constexpr (std::is_same_v<T, TimePoint>) {
      line += Rfc3339(value);
    } else if constexpr (std::is_same_v<T, Duration>) {
      line += Milliseconds(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      line += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      line += std::to_string(value);
    } else {
      appendText(line, value);
    }
  });
  return line + '\n';
}

std::string jsonLine(const ConnectionRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  ForEachField(record, [&](std::string_view key, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    auto& slot = object[std::string(key)];
    if constexpr (std::is_same_v<T, TimePoint>) {
      slot = Rfc3339(value);
    } else if constexpr (std::is_same_v<T, Duration>) {
      slot = std::chrono::duration<double, std::milli>(std::chrono::duration_cast<std::chrono::microseconds>(value))
                 .count();
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      slot = std::string(value);
    } else {
      slot = value;
    }
  });
  // A peer's text that is not UTF-8 must not cost the line.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

}  // namespace

std::string Rfc3339(TimePoint time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[80];  // room for any int the format could get
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

std::string FormatLogLine(const ConnectionRecord& record, LogFormat format) {
  return format == LogFormat::Json ? jsonLine(record) : textLine(record);
}

}  // namespace pellaquin
