#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellaquin {

// One PEM block: "-----BEGIN TYPE-----", optional "Key: value" header lines,
// the base64 body and "-----END TYPE-----".
struct PemBlock {
  std::string Type;
  std::map<std::string, std::string, std::less<>> Headers;  // a repeated key keeps its last value
  std::string Bytes;  // the decoded body
};

// Standard base64 with "=" padding; line breaks, blanks and tabs are
// ignored. Nothing for text that is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

// Standard base64 of bytes, with "=" padding, on one line.
std::string EncodeBase64(std::string_view bytes);

// Finds the first well-formed PEM block in text and returns it, leaving in
// text what follows its END line. Malformed blocks (a BEGIN line not ending
// in "-----", no matching END line, bad base64) are skipped. Without a
// block, returns nothing and leaves text as it was.
std::optional<PemBlock> DecodePem(std::string_view& text);

}  // namespace pellaquin
