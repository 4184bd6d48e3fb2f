/*
 * Turns decimal text into a 64-bit integer; from_chars accepts a leading minus but no plus, so
 * AtoiDef strips a plus first.
 */
#include "base/number.h"

#include <charconv>

namespace pellaquin {

std::int64_t AtoiDef(std::string_view text, std::int64_t def) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return def;  // "+-1" is no number
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return def;
  return value;
}

}  // namespace pellaquin
