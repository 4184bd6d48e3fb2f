/*
 * Parses CIDR text into a base address and a prefix length, then tests addresses by comparing
 * their leading bits. IPv4-mapped IPv6 addresses are reduced to four bytes in FromBytes, and Parse
 * applies the same reduction to networks, since Contains compares only addresses of equal size.
 * Parse holds the reduction back until the prefix is read, because the prefix counts bits of the
 * address as written.
 */
#include "base/ip_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace pellaquin {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<IpAddress> parseAddress(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return IpAddress::FromBytes(bytes.data(), 4);
  // Kept as written until the prefix is known.
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return IpAddress{bytes, 16};
  return std::nullopt;
}

std::optional<unsigned> parsePrefix(std::string_view text, unsigned maximum) {
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), prefix);
  // from_chars takes no sign for an unsigned value and the end check refuses leftovers, so "+8"
  // and "8x" both fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || prefix > maximum) return std::nullopt;
  return prefix;
}

}  // namespace

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(Size == 4 ? AF_INET : AF_INET6, Bytes.data(), text, sizeof text);
  return text;
}

IpAddress IpAddress::FromBytes(const std::uint8_t* bytes, std::size_t size) {
  IpAddress address;
  if (size == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes)) {
    bytes += kV4MappedPrefix.size();
    size = 4;
  }
  // Any other size gives an address with Size 0, which no parsed network contains.
  if (size != 4 && size != 16) return address;
  std::copy_n(bytes, size, address.Bytes.begin());
  address.Size = static_cast<std::uint8_t>(size);
  return address;
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parseAddress(std::string(text.substr(0, slash)));
  if (!address) return std::nullopt;
  const unsigned bits = address->Size * 8u;
  const auto prefix = slash == std::string_view::npos ? bits : parsePrefix(text.substr(slash + 1), bits);
  if (!prefix) return std::nullopt;
  IpNetwork network;
  network.base_ = *address;
  network.prefix_ = *prefix;
  // A network of mapped IPv4 addresses is the IPv4 network, as clients are.
  const unsigned mappedBits = kV4MappedPrefix.size() * 8;
  if (address->Size == 16 && *prefix >= mappedBits) {
    const IpAddress v4 = IpAddress::FromBytes(address->Bytes.data(), 16);
    if (v4.Size == 4) {
      network.base_ = v4;
      network.prefix_ = *prefix - mappedBits;
    }
  }
  return network;
}

bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address) {
  return std::ranges::any_of(networks, [&](const IpNetwork& network) { return network.Contains(address); });
}

bool IpNetwork::Contains(const IpAddress& address) const {
  if (address.Size != base_.Size) return false;
  const unsigned whole = prefix_ / 8;
  if (!std::equal(base_.Bytes.begin(), base_.Bytes.begin() + whole, address.Bytes.begin())) return false;
  const unsigned rest = prefix_ % 8;
  // Returning here also keeps the index in range: a /128 has whole at 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base_.Bytes[whole] & mask) == (address.Bytes[whole] & mask);
}

}  // namespace pellaquin
