#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellaquin {

// An IP address as its bytes: 4 for IPv4, 16 for IPv6. An IPv4 address
// mapped into IPv6 (a dual-stack listener's IPv4 client) is kept as IPv4,
// so that IPv4 networks match it.
struct IpAddress {
  std::array<std::uint8_t, 16> Bytes{};
  std::uint8_t Size = 0;

  // From the bytes of an address as the socket layer gives them.
  static IpAddress FromBytes(const std::uint8_t* bytes, std::size_t size);

  // The address in its usual text form ("192.0.2.1", "2001:db8::1").
  std::string Text() const;
};

// A network in CIDR notation ("10.0.0.0/8", "fd00::/8"); a bare address is
// the network of that one host. Bits beyond the prefix are ignored.
class IpNetwork {
 public:
  // Nothing when the text is not an address with an optional prefix length
  // that fits its family.
  static std::optional<IpNetwork> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;

 private:
  IpAddress base_;
  unsigned prefix_ = 0;
};

// Whether any of the networks holds the address.
bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address);

}  // namespace pellaquin
