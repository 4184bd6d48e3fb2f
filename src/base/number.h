#pragma once

#include <cstdint>
#include <string_view>

namespace pellaquin {

// The decimal integer the text holds (an optional sign, digits, nothing else),
// or the default when it holds anything else or is out of the 64-bit range.
std::int64_t AtoiDef(std::string_view text, std::int64_t def);

}  // namespace pellaquin
