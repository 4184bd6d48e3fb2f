#include "tls/pem.h"

#include "base/text.h"

namespace pellaquin {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// The first line of data without its line ending and trailing blanks, and
// the rest after the line feed.
std::string_view takeLine(std::string_view& data) {
  const std::size_t lf = data.find('\n');
  std::string_view line = data.substr(0, lf);
  data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (line.ends_with(' ') || line.ends_with('\t')) line.remove_suffix(1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; line breaks, blanks and tabs are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // "=" seen; only more "=" may follow
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (count < 2 || count + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    const int value = base64Value(c);
    if (value < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (padding > 0 && count + padding != 4) return std::nullopt;
  if (padding == 0 && count != 0) return std::nullopt;
  if (count >= 2) out += static_cast<char>(bits >> (count == 2 ? 4 : 10));
  if (count == 3) out += static_cast<char>(bits >> 2);
  return out;
}

// The block starting at data (just after "-----BEGIN "), with rest set past
// its END line; or nothing, with rest set to where the search goes on.
std::optional<PemBlock> parseBlock(std::string_view data, std::string_view& rest) {
  rest = data;
  const std::string_view typeLine = takeLine(rest);
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.Type = typeLine.substr(0, typeLine.size() - kDashes.size());

  for (;;) {
    if (rest.empty()) return std::nullopt;
    std::string_view after = rest;
    const std::string_view line = takeLine(after);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.Headers.insert_or_assign(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
    rest = after;
  }

  // Without headers an empty body may put the END line first, with no line feed before it.
  std::size_t bodyEnd = 0;
  std::size_t trailer = 0;
  if (block.Headers.empty() && rest.starts_with(kEnd.substr(1))) {
    trailer = kEnd.size() - 1;
  } else {
    bodyEnd = rest.find(kEnd);
    if (bodyEnd == std::string_view::npos) return std::nullopt;
    trailer = bodyEnd + kEnd.size();
  }
  std::string_view endLine = rest.substr(trailer);
  const std::string_view endType = takeLine(endLine);
  if (endType != typeLine) return std::nullopt;  // "TYPE-----" must repeat exactly, then only blanks

  auto bytes = decodeBase64(rest.substr(0, bodyEnd));
  if (!bytes) return std::nullopt;
  block.Bytes = std::move(*bytes);
  rest = endLine;
  return block;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view& text) {
  std::string_view search = text;
  for (;;) {
    std::size_t begin = std::string_view::npos;
    if (search.starts_with(kBegin)) {
      begin = 0;
    } else if (const std::size_t at = search.find("\n-----BEGIN "); at != std::string_view::npos) {
      begin = at + 1;
    }
    if (begin == std::string_view::npos) return std::nullopt;
    std::string_view rest;
    if (auto block = parseBlock(search.substr(begin + kBegin.size()), rest)) {
      text = rest;
      return block;
    }
    search = rest;
  }
}

}  // namespace pellaquin
