#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellaquin {

// The text without the white space at both ends: ASCII space, tab, line
// feed, carriage return, vertical tab and form feed, and the other Unicode
// white-space characters in UTF-8 (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8
// are never white space.
std::string_view TrimSpace(std::string_view text);

// The text without the white space at its start, as TrimSpace removes it.
std::string_view TrimLeftSpace(std::string_view text);

// The text with its ASCII letters in lower case. Keywords and keys compared
// this way are ASCII, so other letters could never match whatever their case.
std::string AsciiLower(std::string_view text);

// Equal without regard to the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence that starts at text[pos] into `rune` and
// returns its length; 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and code points beyond U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, std::uint32_t& rune);

// Whether the byte may stand in a host name: a letter, digit, '-', '.' or
// '_' (as names in use have them).
bool IsHostNameChar(char c);

}  // namespace pellaquin
