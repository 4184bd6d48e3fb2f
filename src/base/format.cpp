/*
 * Fills printf-like templates from a list of text and integer arguments, and quotes text for
 * display. Format walks the template once, handing each verb and the next argument to appendVerb;
 * a mismatch between the two does not fail but leaves a visible marker in the output. Inserted
 * arguments are not scanned again, so a percent sign in one has no effect. Of the verbs, only %q
 * runs its text through Quote, which escapes control and invisible characters.
 */
#include "base/format.h"

#include <cstdio>

#include "base/text.h"

namespace pellaquin {
namespace {

void appendUtf8(std::string& out, std::uint32_t rune) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form and become U+FFFD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, giving the bytes C3 A9.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Code points outside ASCII that are shown escaped: C1 controls, format
// characters, line and paragraph separators, private use.
bool unprintable(std::uint32_t rune) {
  return (rune >= 0x80 && rune <= 0x9F) || rune == 0xAD || (rune >= 0x200B && rune <= 0x200F) ||
         (rune >= 0x2028 && rune <= 0x202E) || (rune >= 0x2060 && rune <= 0x206F) ||
         rune == 0xFEFF || (rune >= 0xE000 && rune <= 0xF8FF) || rune >= 0xF0000;
}

void appendHex(std::string& out, const char* pattern, unsigned long value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, pattern, value);
  out += buf;
}

void appendArg(std::string& out, const FmtArg& arg) {
  if (arg.IsText()) {
    out += arg.Text();
  } else {
    out += std::to_string(arg.Int());
  }
}

// The marker names the verb and the argument's kind: %d with the text "x" gives %!d(string=x).
void appendBadVerb(std::string& out, char verb, const FmtArg& arg) {
  out += "%!";
  out += verb;
  out += arg.IsText() ? "(string=" : "(int=";
  appendArg(out, arg);
  out += ')';
}

void appendVerb(std::string& out, char verb, const FmtArg& arg) {
  switch (verb) {
    case 'v':
      appendArg(out, arg);
      return;
    case 's':
      if (arg.IsText()) return appendArg(out, arg);
      break;
    case 'd':
      if (!arg.IsText()) return appendArg(out, arg);
      break;
    case 'q':
      if (arg.IsText()) {
        out += Quote(arg.Text());
        return;
      }
      break;
    case 'c':
      // -1 turns into 0xFFFFFFFF here, which appendUtf8 replaces with U+FFFD.
      if (!arg.IsText()) return appendUtf8(out, static_cast<std::uint32_t>(arg.Int()));
      break;
  }
  appendBadVerb(out, verb, arg);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::uint32_t rune = 0;
      const std::size_t len = DecodeUtf8(text, i, rune);
      // A length of 0 means no valid sequence starts here; this one byte is shown as hex and
      // decoding resumes at the next.
      if (len == 0) {
        appendHex(out, "\\x%02x", c);
        ++i;
      } else {
        if (!unprintable(rune)) {
          out.append(text.substr(i, len));
        } else {
          appendHex(out, rune < 0x10000 ? "\\u%04x" : "\\U%08x", rune);
        }
        i += len;
      }
      continue;
    }
    // Advanced before the switch, because its cases continue the outer loop directly.
    ++i;
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
    }
    if (c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, FmtArgs args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '+' && i + 1 < format.size()) ++i;  // %+v: records only differ from %v
    const char verb = format[i];
    if (verb == '%') {
      // "%%" uses up no argument.
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      appendVerb(out, verb, *next++);
    }
  }
  // Format("a", {3}) gives a%!(EXTRA int=3).
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (auto it = next; it != args.end(); ++it) {
      if (it != next) out += ", ";
      out += it->IsText() ? "string=" : "int=";
      appendArg(out, *it);
    }
    out += ')';
  }
  return out;
}

std::string HostPort(std::string_view host, std::int64_t port) {
  std::string text;
  // A colon marks an IPv6 address, whose brackets keep its own colons apart from the port's: "::1"
  // and 443 give "[::1]:443". The host has to come without brackets, as a second pair would be
  // added.
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]";
  } else {
    text = host;
  }
  return text + ":" + std::to_string(port);
}

}  // namespace pellaquin
