#include "base/client_hello.h"

#include <algorithm>

#include "base/text.h"

namespace pellaquin {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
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

  std::uint32_t Number(std::size_t width) {
    std::uint32_t value = 0;
    for (std::uint8_t byte : Take(width)) value = value << 8 | byte;
    return value;
  }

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
  hello.Take(2 + 32);  // version, random
  const auto session = hello.Vector(1);
  const auto suites = hello.Vector(2);
  const auto compression = hello.Vector(1);
  return !hello.Failed() && session.size() <= 32 && !suites.empty() && suites.size() % 2 == 0 &&
         !compression.empty();
}

}  // namespace

ClientHelloPeek PeekServerName(std::span<const std::uint8_t> bytes) {
  using Status = ClientHelloPeek::Status;
  if (bytes.size() >= 1 && bytes[0] != kHandshakeRecord) return {Status::NotTls, {}};
  if (bytes.size() >= 2 && bytes[1] != 3) return {Status::NotTls, {}};
  if (bytes.size() < 5) return {Status::Incomplete, {}};
  const std::size_t length = std::size_t{bytes[3]} << 8 | bytes[4];
  if (length < 4 || 5 + length > kMaxClientHelloRecord) return {Status::NotTls, {}};
  if (bytes.size() < 5 + length) return {Status::Incomplete, {}};

  Reader record(bytes.subspan(5, length));
  if (record.Number(1) != kClientHello) return {Status::NotTls, {}};
  const std::size_t helloLength = record.Number(3);
  // A hello longer than the record goes on in the next one; what this one
  // holds is read, and a name beyond it is not seen.
  Reader hello(record.Take(std::min(helloLength, length - 4)));
  const bool whole = helloLength <= length - 4;
  if (!skipToExtensions(hello)) return {whole ? Status::NotTls : Status::Complete, {}};
  if (hello.Empty()) return {Status::Complete, {}};
  Reader extensions(hello.Vector(2));
  if (hello.Failed()) return {whole ? Status::NotTls : Status::Complete, {}};
  while (!extensions.Empty()) {
    const std::uint32_t type = extensions.Number(2);
    const auto body = extensions.Vector(2);
    if (extensions.Failed()) return {Status::NotTls, {}};
    if (type != kServerNameExtension) continue;
    std::string name;
    if (readServerName(body, name) == NameResult::Invalid) return {Status::NotTls, {}};
    return {Status::Complete, std::move(name)};
  }
  return {Status::Complete, {}};
}

bool ServerNameMatches(std::string_view pattern, std::string_view name) {
  if (!pattern.starts_with("*.")) return EqualFold(pattern, name);
  const std::string_view rest = pattern.substr(1);  // ".example.com"
  if (name.size() <= rest.size() || !EqualFold(name.substr(name.size() - rest.size()), rest)) return false;
  const std::string_view label = name.substr(0, name.size() - rest.size());
  return label.find('.') == std::string_view::npos;
}

}  // namespace pellaquin
