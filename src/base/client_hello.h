#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellaquin {

// The server name a TLS client asks for, read from its first record before
// any TLS object exists, so that a listener shared by several tunnels can
// pick the tunnel whose certificates and settings answer the handshake.

// A client's first record is never longer than this.
inline constexpr std::size_t kMaxClientHelloRecord = 5 + 16384;

struct ClientHelloPeek {
  enum class Status { Incomplete, Complete, NotTls };
  Status State = Status::Incomplete;
  // Complete: the host name asked for, in lower case; none when the hello
  // names none (or its extensions lie beyond the first record).
  std::optional<std::string> ServerName;
};

// Reads the first TLS record a client sent. Incomplete: the record is not
// all there yet. NotTls: the bytes are not a handshake record holding a
// client hello, or the hello is malformed where it was read.
ClientHelloPeek PeekServerName(std::span<const std::uint8_t> bytes);

// Whether a configured name matches the name asked for: the same name in
// any case, or "*.rest" for one more label of any name before rest.
bool ServerNameMatches(std::string_view pattern, std::string_view name);

}  // namespace pellaquin
