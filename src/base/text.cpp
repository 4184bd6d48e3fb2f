/*
 * Trims Unicode white space, folds ASCII case and decodes single UTF-8 sequences, independently of
 * the locale. The trimming functions return views into the caller's text, so a result must not
 * outlive that text; AsciiLower returns a copy.
 */
#include "base/text.h"

#include <array>

namespace pellaquin {
namespace {

// Each white-space character as UTF-8. None of them is a tail of another
// valid sequence, so matching the bytes at either end finds exactly the
// characters a UTF-8 decoder would find there.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// The byte length of the white-space character at the start, such as 1 for a tab or 3 for U+3000.
// The 0 for none ends the trimming loops.
std::size_t leadingSpace(std::string_view text) {
  for (std::string_view space : kSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  for (std::string_view space : kSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view text) {
  while (const std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  while (const std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive and non-ASCII letters compare by
// exact bytes.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Returns the sequence's length in bytes, or 0 when it is invalid or cut short; rune may then hold
// a partial value. An ASCII byte also gives 0, so callers must handle it themselves. pos must lie
// inside the text.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, std::uint32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len;
  std::uint32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, rune = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, rune = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the Unicode
  // range, which the lead byte alone cannot rule out.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace pellaquin
