/*
 * Finds the server name in a TLS client hello by walking the raw bytes. PeekServerName strips the
 * record headers, joins the payloads until the whole handshake message is there, and hands its
 * body to readHello, which skips to the extensions and reads the first server_name one. Nothing is
 * kept between calls: after Incomplete the caller passes the same bytes again from the start, with
 * more behind them. ServerNameMatches compares a name with a configured pattern.
 */
#include "base/client_hello.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace pellaquin {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::size_t kRecordHeader = 5;       // type, version, length
constexpr std::size_t kMaxRecordPayload = 16384;  // the most plaintext a record may carry
constexpr std::size_t kMessageHeader = 4;      // type, length
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
constexpr std::size_t kMaxHostName = 255;

// Reads big-endian fields off the front of a span; any read past its end
// marks it failed and gives zeros from then on.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool Failed() const { return failed_; }
  bool Empty() const { return bytes_.empty(); }

  // The bytes 01 02 read with width 2 give 0x0102. After a failure Take returns an empty span, so
  // the loop does not run and the result is 0.
  std::uint32_t Number(std::size_t width) {
    std::uint32_t value = 0;
    for (std::uint8_t byte : Take(width)) value = value << 8 | byte;
    return value;
  }

  // A failed read consumes nothing, so Empty() can stay false afterwards; a loop over a Reader has
  // to test Failed() or it would not end.
  std::span<const std::uint8_t> Take(std::size_t count) {
    if (failed_ || count > bytes_.size()) {
      failed_ = true;
      return {};
    }
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }

  // A field preceded by its length in `width` bytes.
  std::span<const std::uint8_t> Vector(std::size_t width) { return Take(Number(width)); }

 private:
  std::span<const std::uint8_t> bytes_;
  bool failed_ = false;
};

// The host name of a server_name extension's body; Invalid when malformed.
enum class NameResult { Found, Invalid };
NameResult readServerName(std::span<const std::uint8_t> body, std::string& name) {
  Reader extension(body);
  Reader list(extension.Vector(2));
  // The name list must fill the extension body exactly, with no bytes left behind it.
  if (extension.Failed() || !extension.Empty()) return NameResult::Invalid;
  while (!list.Empty()) {
    const std::uint32_t type = list.Number(1);
    const auto value = list.Vector(2);
    if (list.Failed()) return NameResult::Invalid;
    if (type != kHostName) continue;
    if (value.empty() || value.size() > kMaxHostName) return NameResult::Invalid;
    for (std::uint8_t c : value) {
      if (!IsHostNameChar(static_cast<char>(c))) return NameResult::Invalid;
    }
    name = AsciiLower(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    return NameResult::Found;
  }
  return NameResult::Invalid;  // a server_name extension without a host name
}

// The hello's fields up to its extensions, each checked for its bounds.
bool skipToExtensions(Reader& hello) {
  // The fields need no check one by one, since a failure sticks until Failed() is asked at the
  // end.
  hello.Take(2 + 32);  // version, random
  const auto session = hello.Vector(1);
  const auto suites = hello.Vector(2);
  const auto compression = hello.Vector(1);
  return !hello.Failed() && session.size() <= 32 && !suites.empty() && suites.size() % 2 == 0 &&
         !compression.empty();
}

// A whole hello's server name.
ClientHelloPeek readHello(std::span<const std::uint8_t> body) {
  using Status = ClientHelloPeek::Status;
  Reader hello(body);
  if (!skipToExtensions(hello)) return {Status::NotTls, {}};
  // A hello may end before the extensions field; it is well formed and names no host.
  if (hello.Empty()) return {Status::Complete, {}};
  Reader extensions(hello.Vector(2));
  if (hello.Failed()) return {Status::NotTls, {}};
  while (!extensions.Empty()) {
    const std::uint32_t type = extensions.Number(2);
    const auto extension = extensions.Vector(2);
    if (extensions.Failed()) return {Status::NotTls, {}};
    if (type != kServerNameExtension) continue;
    std::string name;
    // A malformed name rejects the whole hello instead of counting as no name.
    if (readServerName(extension, name) == NameResult::Invalid) return {Status::NotTls, {}};
    return {Status::Complete, std::move(name)};
  }
  return {Status::Complete, {}};
}

}  // namespace

ClientHelloPeek PeekServerName(std::span<const std::uint8_t> bytes) {
  using Status = ClientHelloPeek::Status;
  std::vector<std::uint8_t> message;  // the handshake bytes of the records read so far
  for (std::size_t at = 0;;) {
    const auto record = bytes.subspan(std::min(at, bytes.size()));
    // The first two bytes are judged as soon as they arrive, so another protocol is turned away
    // without waiting for a full header.
    if (record.size() >= 1 && record[0] != kHandshakeRecord) return {Status::NotTls, {}};
    if (record.size() >= 2 && record[1] != 3) return {Status::NotTls, {}};
    if (record.size() < kRecordHeader) return {Status::Incomplete, {}, at + kRecordHeader};
    const std::size_t length = std::size_t{record[3]} << 8 | record[4];
    const std::size_t end = at + kRecordHeader + length;
    // Refusing empty records means each pass adds at least one byte to message. The size limit
    // counts the record headers too.
    if (length == 0 || length > kMaxRecordPayload || end > kMaxClientHelloBytes) return {Status::NotTls, {}};
    if (bytes.size() < end) return {Status::Incomplete, {}, end};
    message.insert(message.end(), record.begin() + kRecordHeader, record.begin() + kRecordHeader + length);
    at = end;
    // A record may carry fewer than the four header bytes; the next one brings the rest.
    if (message.size() < kMessageHeader) continue;
    if (message[0] != kClientHello) return {Status::NotTls, {}};
    const std::size_t helloLength = std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3];
    // The announced length is tested before its bytes arrive, so an oversized hello fails now and
    // not after more waiting.
    if (kMessageHeader + helloLength > kMaxClientHelloBytes) return {Status::NotTls, {}};
    if (message.size() >= kMessageHeader + helloLength) {
      return readHello(std::span(message).subspan(kMessageHeader, helloLength));
    }
  }
}

bool ServerNameMatches(std::string_view pattern, std::string_view name) {
  if (!pattern.starts_with("*.")) return EqualFold(pattern, name);
  const std::string_view rest = pattern.substr(1);  // ".example.com"
  // For "*.example.com", the name "a.example.com" leaves the label "a" and matches; "example.com"
  // is too short, and "a.b.example.com" leaves "a.b", whose dot rules it out.
  if (name.size() <= rest.size() || !EqualFold(name.substr(name.size() - rest.size()), rest)) return false;
  const std::string_view label = name.substr(0, name.size() - rest.size());
  return label.find('.') == std::string_view::npos;
}

}  // namespace pellaquin
