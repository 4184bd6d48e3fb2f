/*
 * Turns one connection record into one log line, as key=value text or as a JSON object.
 * ForEachField drives both: it hands each key and value to a generic lambda, which picks the
 * notation at compile time from the value's type. A field of a new type therefore needs a look at
 * both lambdas, whose last branch takes whatever the others do not. A line break inside a value is
 * escaped in both forms, so a record stays on one line.
 */
#include "tunnel/log_line.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace pellaquin {
namespace {

using Duration = ConnectionRecord::Clock::duration;
using TimePoint = std::chrono::system_clock::time_point;

// A value that a reader splitting on blanks and on the first "=" would
// misread is quoted, with its quotes and backslashes escaped.
bool needsQuotes(std::string_view value) {
  // An empty value is written as a pair of quotes, so that it still shows as a value.
  if (value.empty()) return true;
  // Read as unsigned: as a negative char, a UTF-8 byte above 0x7f would count as a control
  // character.
  for (const unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendText(std::string& line, std::string_view value) {
  if (!needsQuotes(value)) {
    line += value;
    return;
  }
  // For example, the value a "b" is written as "a \"b\"".
  line += '"';
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7f) {
      // The escape takes four characters and a zero byte, so 8 is enough; a line feed becomes
      // \x0a.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '"';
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
  // The ordered kind keeps the keys in the order they are added, where plain json would sort them
  // by name.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  ForEachField(record, [&](std::string_view key, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    auto& slot = object[std::string(key)];
    if constexpr (std::is_same_v<T, TimePoint>) {
      slot = Rfc3339(value);
    } else if constexpr (std::is_same_v<T, Duration>) {
      // Cut to whole microseconds, then written as a number of milliseconds: 1234567 ns becomes
      // 1234 us and then 1.234.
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
  // 1500 ms after the epoch splits into 1 second and a rest of 500, which gives
  // 1970-01-01T00:00:01.500Z.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[80];  // room for any int the format could get
  // tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

std::string FormatLogLine(const ConnectionRecord& record, LogFormat format) {
  return format == LogFormat::Json ? jsonLine(record) : textLine(record);
}

}  // namespace pellaquin
