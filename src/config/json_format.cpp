/*
 * Turns indented JSON into display text in one pass over its lines. The format function sorts each
 * line by its shape, splits off a key and a trailing comma, and hands the rest to value, which
 * picks a colour and wraps strings. Both write to a Display, which leaves out the escape sequences
 * for plain output, so the two forms share one path. Carried from line to line are whether a
 * list's elements are being read and where the last key's value began.
 */
#include "config/json_format.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace pellaquin {
namespace {

constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kPunctColour = "31;1";
constexpr std::string_view kStringColour = "38;5;33";

// Wider than any terminal: such widths, like those that leave no room for
// text, are shown unwrapped rather than indented by absurd amounts.
constexpr std::int64_t kMaxWidth = 1 << 16;

std::string_view trimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Writes the display segments, coloured or plain. Plain output is the same
// segments without the escape sequences.
class Display {
 public:
  // No key colour: plain output.
  explicit Display(std::optional<std::string_view> keyColour)
      : coloured_(keyColour.has_value()), keyColour_(keyColour.value_or("")) {
    if (keyColour_.empty()) keyColour_ = "34";
  }

  void Span(std::string_view colour, std::string_view text) {
    open(colour);
    out_ += text;
    close();
  }

  void Line(std::string_view colour, std::string_view text) {
    Span(colour, text);
    out_ += '\n';
  }

  void Key(std::string_view keyPart) {
    open(keyColour_);
    out_ += keyPart;
    open(kPunctColour);
    out_ += ": ";
    close();
  }

  // A "]," or "}," line: the bracket part and the comma in their own
  // colours; plain, the line as it is (which differs only when the comma is
  // not its last byte).
  void ClosingWithComma(std::string_view line) {
    if (!coloured_) {
      Line({}, line);
      return;
    }
    open(kBracketColour);
    out_ += line.substr(0, line.size() - 1);
    open(kPunctColour);
    out_ += ",";
    close();
    out_ += '\n';
  }

  std::string Take() { return std::move(out_); }

 private:
  void open(std::string_view colour) {
    if (!coloured_) return;
    out_ += "\033[";
    out_ += colour;
    out_ += 'm';
  }

  void close() {
    if (coloured_) out_ += "\033[0m";
  }

  bool coloured_;
  std::string_view keyColour_;
  std::string out_;
};

// A string value holding the line-feed escape: one display line per
// segment, continuation segments under the first byte of the string's
// content.
void multiLineString(Display& display, std::string_view line, std::string_view value) {
  // Searched in the raw line, before any decoding, so the texts match. In a line of four spaces
  // and "a": "x\ny" the value starts at column 9, and the 1 added for its quote indents the
  // continuation by 10.
  const std::size_t found = line.find(TrimSpace(value));
  const std::string indent((found == std::string_view::npos ? 0 : found) + 1, ' ');
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = value.find("\\n", start);
    // On the last segment end is npos, and substr cuts the huge count down to what is left.
    const std::string segment = decodeEscapeText(value.substr(start, end - start));
    const std::string shown = first ? segment : indent + segment;
    if (end == std::string_view::npos) {
      display.Span(kStringColour, shown);
      return;
    }
    display.Line(kStringColour, shown);
    start = end + 2;
  }
}

void value(Display& display, std::string_view line, std::string_view text, std::int64_t keyColumn,
           std::int64_t width) {
  if (text == "true" || text == "false") {
    display.Span("32", text);
  } else if (text == "null") {
    display.Span("38;5;209", text);
  } else if (trimSpaces(text).starts_with('"')) {
    // A value with the line-feed escape is broken at those escapes only; the width does not apply
    // to it.
    if (text.find("\\n") == std::string_view::npos) {
      display.Span(kStringColour, multiLines(decodeEscapeText(text), keyColumn, width, ""));
    } else {
      multiLineString(display, line, text);
    }
  } else if (text == "[]" || text == "{}" || TrimSpace(text) == "{") {
    // A "{" that opens a record as a list's first element arrives with its indentation, hence the
    // trimmed test.
    display.Span(kBracketColour, text);
  } else {
    display.Span("38;5;205", text);
  }
}

std::string format(std::string_view json, Display display, std::int64_t width) {
  // Set by a key's "[" and cleared by the first line without a trailing comma. Elements skip the
  // shape tests, so the string "a: b" is not split as a key. A list of records leaves the mode at
  // its first "{".
  bool arrayMode = false;
  std::int64_t keyColumn = 0;
  // With <=, text that ends in a line feed gives one more, empty line, and empty text gives one.
  for (std::size_t start = 0; start <= json.size();) {
    std::size_t end = json.find('\n', start);
    if (end == std::string_view::npos) end = json.size();
    const std::string_view line = json.substr(start, end - start);
    start = end + 1;

    const std::string_view trimmed = trimSpaces(line);
    std::string_view text = line;
    if (!arrayMode) {
      if (trimmed.starts_with("//") || trimmed.starts_with('#')) {
        display.Line("37", line);
        continue;
      }
      if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
        display.Line(kBracketColour, line);
        continue;
      }
      if (trimmed == "]," || trimmed == "},") {
        display.ClosingWithComma(line);
        continue;
      }
      if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
        display.Key(line.substr(0, colon));
        // The column where the value starts: 12 for "Name" indented by four. List elements keep
        // the column of the list's key.
        keyColumn = static_cast<std::int64_t>(colon) + 2;
        text = line.substr(colon + 2);
        if (text == "{" || text == "[") {
          display.Line(kBracketColour, text);
          arrayMode = text == "[";
          continue;
        }
      }
    }
    // The comma comes off so that value can compare whole texts such as "true"; it is written back
    // in its own colour.
    const bool comma = text.ends_with(',');
    if (comma) {
      text.remove_suffix(1);
    } else {
      arrayMode = false;
    }
    value(display, line, text, keyColumn, width);
    display.Line(kPunctColour, comma ? "," : "");
  }
  return display.Take();
}

}  // namespace

// An empty keyColour still fills the optional, so the output stays coloured; only nullopt makes it
// plain.
std::string ColorJSON(std::string_view json, std::string_view keyColour, std::int64_t width) {
  return format(json, Display(keyColour), width) + "\n";
}

std::string PlainJSON(std::string_view json, std::int64_t width) { return format(json, Display(std::nullopt), width); }

std::string multiLines(std::string_view text, std::int64_t keyColumn, std::int64_t width,
                       std::string_view continuation) {
  if (width <= 0 || width > kMaxWidth || keyColumn < 0) return std::string(text);
  // With width 120 and keyColumn 12 the first line takes 106 bytes and further ones 105 after 13
  // spaces, just past the opening quote. The cap keeps room beside long keys: keyColumn 90 gives
  // 28 bytes, then 57 after 61 spaces.
  const std::int64_t indent = std::min(keyColumn, width / 2);
  const std::int64_t firstWidth = width - keyColumn - 2;
  const std::int64_t nextWidth = width - indent - 3;
  // A firstWidth of 0 only leaves the first line empty, but a nextWidth of 0 would take nothing
  // and loop forever.
  if (firstWidth < 0 || nextWidth < 1) return std::string(text);

  const std::string breakLine = " " + std::string(continuation) + "\n";
  const std::string indentation(static_cast<std::size_t>(indent) + 1, ' ');
  std::string out;
  bool firstSegment = true;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    const bool lastPart = end == std::string_view::npos;
    if (lastPart) end = text.size();
    std::string part(text.substr(start, end - start));
    // Added before the cutting below, so these two bytes count towards the width.
    if (!lastPart) part += "\\n";
    start = end + 1;

    std::string_view rest = part;
    // The body runs once even for an empty part, so a blank line in the text keeps its place.
    do {
      const auto take = static_cast<std::size_t>(firstSegment ? firstWidth : nextWidth);
      if (!firstSegment) out += indentation;
      firstSegment = false;
      out += rest.substr(0, take);
      rest.remove_prefix(std::min(take, rest.size()));
      if (!rest.empty()) out += breakLine;
    } while (!rest.empty());
    if (!lastPart) out += breakLine;
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Near the end this is shorter than six bytes and matches nothing.
    const std::string_view at = text.substr(i, 6);
    const char* replacement = at == "\\u0026" ? "&" : at == "\\u003c" ? "<" : at == "\\u003e" ? ">" : nullptr;
    if (replacement) {
      out += replacement;
      // The loop's own step adds the sixth byte.
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace pellaquin
