#include "tls/pem.h"

#include <openssl/evp.h>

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
  if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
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

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  // No reservation up front: a candidate body is often a long stretch of text
  // that fails at its first character, and sizing for it each time would
  // make a scan over many such candidates quadratic in memory traffic.
  std::string out;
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

std::string EncodeBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

namespace {

// Finds blocks in one text. Each failed candidate resumes the search after
// its BEGIN line and headers; the END line last found is remembered, so that
// many BEGIN lines before one END line do not make the search quadratic.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : text_(text) {}

  std::optional<PemBlock> Next(std::string_view& rest) {
    std::string_view search = text_;
    for (;;) {
      std::size_t begin = std::string_view::npos;
      if (search.starts_with(kBegin)) {
        begin = 0;
      } else if (const std::size_t at = search.find("\n-----BEGIN "); at != std::string_view::npos) {
        begin = at + 1;
      }
      if (begin == std::string_view::npos) return std::nullopt;
      if (auto block = parse(search.substr(begin + kBegin.size()), rest)) return block;
      search = rest;
    }
  }

 private:
  struct EndLine {
    std::size_t at = std::string_view::npos;  // offset in text_ of "\n-----END "
    std::string_view typeLine;                // what follows "-----END ", trimmed
    std::string_view after;                   // the text after that line
  };

  std::size_t offsetOf(std::string_view part) const { return static_cast<std::size_t>(part.data() - text_.data()); }

  // The first END line at or after the offset; npos in at when there is none.
  // Offsets only grow from call to call, so a miss holds for every later call.
  const EndLine& endFrom(std::size_t from) {
    if (noMoreEnds_ || (end_.at != std::string_view::npos && end_.at >= from)) return end_;
    end_.at = text_.find(kEnd, from);
    noMoreEnds_ = end_.at == std::string_view::npos;
    if (end_.at != std::string_view::npos) {
      end_.after = text_.substr(end_.at + kEnd.size());
      end_.typeLine = takeLine(end_.after);
    }
    return end_;
  }

  // The block whose type line starts data (just after "-----BEGIN "), with
  // rest set past its END line; or nothing, with rest set to where the search
  // goes on.
  std::optional<PemBlock> parse(std::string_view data, std::string_view& rest) {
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

    std::string_view body;
    std::string_view endType;
    std::string_view afterEnd;
    // Without headers an empty body may put the END line first, with no line feed before it.
    if (block.Headers.empty() && rest.starts_with(kEnd.substr(1))) {
      afterEnd = rest.substr(kEnd.size() - 1);
      endType = takeLine(afterEnd);
    } else {
      const EndLine& end = endFrom(offsetOf(rest));
      if (end.at == std::string_view::npos) return std::nullopt;
      body = rest.substr(0, end.at - offsetOf(rest));
      endType = end.typeLine;
      afterEnd = end.after;
    }
    if (endType != typeLine) return std::nullopt;  // "TYPE-----" must repeat exactly, then only blanks

    auto bytes = DecodeBase64(body);
    if (!bytes) return std::nullopt;
    block.Bytes = std::move(*bytes);
    rest = afterEnd;
    return block;
  }

  std::string_view text_;
  EndLine end_;
  bool noMoreEnds_ = false;
};

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view& text) {
  std::string_view rest;
  auto block = PemScanner(text).Next(rest);
  if (block) text = rest;
  return block;
}

}  // namespace pellaquin
