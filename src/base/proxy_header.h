#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ip_network.h"

namespace pellaquin {

// The PROXY protocol header (versions 1 and 2) that a proxy sends ahead of
// a relayed connection to tell the next hop who the client is.

struct ProxyEndpoint {
  IpAddress Address;
  std::uint16_t Port = 0;
};

struct ProxyAddresses {
  ProxyEndpoint Source;       // the client
  ProxyEndpoint Destination;  // the address the client reached
};

// The most a header may take: a version 1 line of 107 bytes, or a
// version 2 header with the largest address block and 1 KiB of TLVs.
inline constexpr std::size_t kMaxProxyV1 = 107;
inline constexpr std::size_t kMaxProxyTlvs = 1024;
inline constexpr std::size_t kMaxProxyHeader = 16 + 216 + kMaxProxyTlvs;

struct ProxyParse {
  enum class Status { Incomplete, Complete, Invalid };
  Status State = Status::Incomplete;
  std::size_t Size = 0;  // Complete: the header's length; bytes after it are not the header's
  // Complete: the client's addresses; none where the header gives none to
  // use (v1 UNKNOWN, v2 LOCAL, or an unspecified or Unix address family):
  // the connection's own addresses stand.
  std::optional<ProxyAddresses> Addresses;
};

// Reads a header from the first bytes a client sent. Strict: anything that
// is not exactly a header of either version is Invalid, as soon as the
// bytes show it. Incomplete promises that every byte given belongs to the
// header, so a reader may take them off the connection and wait for more.
ProxyParse ParseProxyHeader(std::span<const std::uint8_t> bytes);

// A version 1 header ("PROXY TCP4 ..." or "TCP6" when either address is IPv6).
std::string ProxyHeaderV1(const ProxyAddresses& addresses);
// A version 1 header that gives no addresses ("PROXY UNKNOWN").
std::string ProxyHeaderV1Unknown();

// The type codes of the version 2 TLVs we send.
enum class ProxyTlv : std::uint8_t {
  Alpn = 0x01,
  Authority = 0x02,
  UniqueId = 0x05,
  Ssl = 0x20,
  SslVersion = 0x21,
  SslCommonName = 0x22,
  SslCipher = 0x23,
  SslSignatureAlgorithm = 0x24,
  SslKeyAlgorithm = 0x25,
};

// Appends one TLV. An empty value is left out (the fact is unknown); a
// text value over 255 bytes (longer than any name,
// protocol or algorithm a peer sends in earnest) is left out rather than
// cut, so that a client cannot make the header too large; the SSL TLV is
// bounded by its sub-TLVs.
void AppendProxyTlv(std::string& tlvs, ProxyTlv type, std::string_view value);

// The flags of the SSL TLV's client field.
inline constexpr std::uint8_t kProxyClientSsl = 0x01;
inline constexpr std::uint8_t kProxyClientCertConnection = 0x02;
inline constexpr std::uint8_t kProxyClientCertSession = 0x04;

// The SSL TLV's value ahead of its sub-TLVs: the client flags, and the
// verify field (0 when the client's certificate was verified).
std::string ProxySslPrefix(std::uint8_t client, std::uint32_t verify);

// A version 2 header with the PROXY command over TCP, followed by `tlvs`.
std::string ProxyHeaderV2(const ProxyAddresses& addresses, std::string_view tlvs);
// A version 2 header with the LOCAL command and no addresses, followed by `tlvs`.
std::string ProxyHeaderV2Local(std::string_view tlvs);

}  // namespace pellaquin
