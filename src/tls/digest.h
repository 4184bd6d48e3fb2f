#pragma once

#include <string>
#include <string_view>

namespace pellaquin {

// The SHA-256 digest of the bytes, as 32 raw bytes.
std::string Sha256(std::string_view bytes);

}  // namespace pellaquin
