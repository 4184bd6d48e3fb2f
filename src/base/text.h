#pragma once

#include <string_view>

namespace pellaquin {

// The text without white space at either end: ASCII space, tab, line feed,
// carriage return, vertical tab and form feed, and the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace pellaquin
