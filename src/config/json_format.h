#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellaquin {

// Display text for JSON that a writer has indented one member or element per
// line. Lines are recognised by their shape, not parsed: keys, values,
// brackets, trailing commas and "#" or "//" comment lines. String values are
// wrapped to `width` columns (multiLines), values holding the line-feed
// escape are shown over several lines, and \u0026, \u003c and \u003e are
// shown as "&", "<" and ">".

// Coloured with ANSI escape sequences; keys in `keyColour` ("34" when empty).
// Ends with an extra line feed.
std::string ColorJSON(std::string_view json, std::string_view keyColour, std::int64_t width);

// The same lines without escape sequences.
std::string PlainJSON(std::string_view json, std::int64_t width);

// The text broken into lines for a value whose key part ends at `keyColumn`:
// the first line takes width - keyColumn - 2 bytes, each further one
// width - min(keyColumn, width / 2) - 3 bytes after that many + 1 spaces of
// indentation. A broken line ends with a space and `continuation`; a line
// feed in the text shows as "\n" at the end of its line. Width 0, widths
// beyond 65536 and key columns or widths that leave no room give the text
// unchanged.
std::string multiLines(std::string_view text, std::int64_t keyColumn, std::int64_t width,
                       std::string_view continuation);

// The text with the JSON writer's escapes \u0026, \u003c and \u003e (exactly
// these, lower case) replaced by "&", "<" and ">".
std::string decodeEscapeText(std::string_view text);

}  // namespace pellaquin
