#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellaquin {

// The server name a TLS client asks for, read from its hello before any TLS
// object exists, so that a listener shared by several tunnels can pick the
// tunnel whose certificates and settings answer the handshake.

// A hello may come in several records; the records carrying it may take
// this many bytes at most. Real hellos take a few hundred bytes to a few
// KiB, so this leaves them ample room and still bounds what a waiting
// connection can make the listener look at.
inline constexpr std::size_t kMaxClientHelloBytes = 32 * 1024;

struct ClientHelloPeek {
  enum class Status { Incomplete, Complete, NotTls };
  Status State = Status::Incomplete;
  // Complete: the host name asked for, in lower case; none when the hello
  // names none.
  std::optional<std::string> ServerName;
  // Incomplete: the bytes the next look needs at least.
  std::size_t Needed = 0;
};

// Reads the hello at the start of what a TLS client sent, across as many
// handshake records as carry it. Incomplete: the hello is not all there
// yet. NotTls: the bytes are not handshake records holding a client hello,
// the hello is malformed, or its records take more than
// kMaxClientHelloBytes.
ClientHelloPeek PeekServerName(std::span<const std::uint8_t> bytes);

// Whether a configured name matches the name asked for: the same name in
// any case, or "*.rest" for one more label of any name before rest.
bool ServerNameMatches(std::string_view pattern, std::string_view name);

}  // namespace pellaquin
