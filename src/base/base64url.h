#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellaquin {

// Base64 with the URL alphabet and no padding (RFC 4648 section 5), as JSON
// Web Signatures and external account keys use it.
std::string EncodeBase64Url(std::string_view bytes);
// The bytes, or none for a character outside the alphabet or a length no
// encoding has. Padding is accepted, as some CAs hand keys out with it.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace pellaquin
