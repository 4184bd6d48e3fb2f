#include "base/text.h"

#include <cstddef>

namespace pellaquin {
namespace {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Every white-space character is one ASCII byte or a two- or three-byte
// UTF-8 sequence; these give the length of the one starting (or ending) at
// the given end of the text, or 0 when it holds none there.
std::size_t spaceAtFront(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (b(0) < 0x80) return isSpaceRune(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && t.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    return isSpaceRune(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && t.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return isSpaceRune(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (spaceAtFront(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (const std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (const std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

}  // namespace pellaquin
