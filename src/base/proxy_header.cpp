/*
 * Reads and writes PROXY protocol headers, as a text line (version 1) or in binary (version 2).
 * ParseProxyHeader picks the version from the first bytes, and that version's parser judges the
 * whole buffer afresh; no state is kept, so a reader calls again with a longer buffer. The writers
 * use one family for both addresses: IPv4 when both are IPv4, otherwise IPv6 with any IPv4 address
 * mapped. TLVs are built with AppendProxyTlv before the version 2 header, which states their
 * length ahead of them.
 */
#include "base/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace pellaquin {
namespace {

using Status = ProxyParse::Status;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;  // the signature, version and command, family, length
constexpr std::size_t kMaxTlvText = 255;

enum V2Command : std::uint8_t { kLocal = 0x0, kProxy = 0x1 };
enum V2Family : std::uint8_t { kUnspecified = 0x0, kInet = 0x1, kInet6 = 0x2, kUnix = 0x3 };
constexpr std::uint8_t kStream = 0x1;
constexpr std::uint8_t kVersion2 = 0x2;

ProxyParse invalid() { return {Status::Invalid, 0, std::nullopt}; }
ProxyParse incomplete() { return {Status::Incomplete, 0, std::nullopt}; }

// Whether the bytes so far agree with the start of `prefix`.
template <typename Prefix>
bool startsLike(Bytes bytes, const Prefix& prefix) {
  // Only the shorter length is compared, so "PRO" agrees with "PROXY ". Callers must check the
  // size before they parse on.
  const std::size_t n = std::min(bytes.size(), prefix.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin());
}

// Two spaces in a row give an empty word, so a line with doubled spaces fails the count of five or
// a field's own parser.
std::vector<std::string_view> splitOnSpaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t space; (space = text.find(' ', start)) != std::string_view::npos; start = space + 1) {
    words.push_back(text.substr(start, space - start));
  }
  words.push_back(text.substr(start));
  return words;
}

// A port in decimal, without sign or leading zeros.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // A lone "0" is a valid port, while "080" is not. Five digits still allow 65536, which the range
  // check below refuses.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<IpAddress> parseAddress(int family, std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  // inet_pton wants a terminated string; the text is at most a line long.
  const std::string terminated(text);
  if (::inet_pton(family, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  // A mapped IPv6 address comes back as IPv4 here, so a TCP6 line can yield addresses of four
  // bytes.
  return IpAddress::FromBytes(bytes.data(), family == AF_INET ? 4 : 16);
}

// The line between "PROXY " and its CRLF.
std::optional<std::optional<ProxyAddresses>> parseV1Line(std::string_view line) {
  // The outer optional says whether the line is valid, the inner one whether it gives addresses.
  // Refusing unprintable characters also keeps out a NUL, at which inet_pton would stop reading
  // and accept the text before it.
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; })) return std::nullopt;
  // The sender knows no addresses; whatever follows is to be ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return std::optional<ProxyAddresses>();
  const auto words = splitOnSpaces(line);
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return std::nullopt;
  const int family = words[0] == "TCP4" ? AF_INET : AF_INET6;
  const auto source = parseAddress(family, words[1]);
  const auto destination = parseAddress(family, words[2]);
  const auto sourcePort = parsePort(words[3]);
  const auto destinationPort = parsePort(words[4]);
  if (!source || !destination || !sourcePort || !destinationPort) return std::nullopt;
  return ProxyAddresses{{*source, *sourcePort}, {*destination, *destinationPort}};
}

ProxyParse parseV1(Bytes bytes) {
  // The view ends at the version 1 limit, so a line end in the data behind it is never taken for
  // the header's.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kMaxProxyV1));
  const std::size_t end = text.find_first_of("\r\n");
  // With fewer than 107 bytes the line end may still arrive; at 107 there is no room left for it.
  if (end == std::string_view::npos) return bytes.size() < kMaxProxyV1 ? incomplete() : invalid();
  // The first line-end character must be the CR, so a bare LF is refused. The header is end + 2
  // bytes long, which puts the CR at index 105 at the latest.
  if (text[end] != '\r' || end + 2 > kMaxProxyV1) return invalid();
  // The CR is the last byte so far and its LF may still be on the way.
  if (end + 1 == text.size()) return incomplete();
  if (text[end + 1] != '\n') return invalid();
  // The caller has matched the whole prefix, which holds no CR or LF, so end is at least 6 and the
  // subtraction cannot wrap.
  const auto addresses = parseV1Line(text.substr(kV1Prefix.size(), end - kV1Prefix.size()));
  if (!addresses) return invalid();
  return {Status::Complete, end + 2, *addresses};
}

std::uint16_t bigEndian16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// Two addresses and two 2-byte ports: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6. An
// unspecified family has no block, so its whole length counts as TLVs.
std::size_t addressBlockSize(std::uint8_t family) {
  switch (family) {
    case kInet: return 12;
    case kInet6: return 36;
    case kUnix: return 216;
    default: return 0;
  }
}

// Each TLV's length must fit what is left, exactly.
bool tlvsWellFormed(Bytes tlvs) {
  while (!tlvs.empty()) {
    if (tlvs.size() < 3) return false;
    // One type byte, two length bytes, then the value: a value of 5 bytes takes 8. The size is at
    // least 3, so each turn shortens the span and the loop ends.
    const std::size_t size = 3 + bigEndian16(tlvs.data() + 1);
    if (size > tlvs.size()) return false;
    tlvs = tlvs.subspan(size);
  }
  return true;
}

ProxyAddresses v2Addresses(const std::uint8_t* block, std::size_t addressSize) {
  // Both addresses come first, then both ports, source before destination. For IPv4 the ports
  // start at offset 8. The caller must have checked that the block is complete.
  const std::uint8_t* ports = block + 2 * addressSize;
  return {{IpAddress::FromBytes(block, addressSize), bigEndian16(ports)},
          {IpAddress::FromBytes(block + addressSize, addressSize), bigEndian16(ports + 2)}};
}

ProxyParse parseV2(Bytes bytes) {
  if (bytes.size() < kV2Fixed) return incomplete();
  const std::uint8_t version = bytes[12] >> 4, command = bytes[12] & 0xF;
  const std::uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0xF;
  if (version != kVersion2 || (command != kLocal && command != kProxy) || family > kUnix) return invalid();
  // Only a stream carries a relayed TCP connection.
  if (command == kProxy && transport != (family == kUnspecified ? 0 : kStream)) return invalid();
  const std::size_t length = bigEndian16(bytes.data() + 14);
  const std::size_t addressBlock = addressBlockSize(family);
  // Checked before waiting for the rest, so an excessive length is refused from the 16 fixed bytes
  // alone. The first test keeps the subtraction from wrapping.
  if (length < addressBlock || length - addressBlock > kMaxProxyTlvs) return invalid();
  const std::size_t size = kV2Fixed + length;
  if (bytes.size() < size) return incomplete();
  if (!tlvsWellFormed(bytes.subspan(kV2Fixed + addressBlock, length - addressBlock))) return invalid();
  ProxyParse parsed{Status::Complete, size, std::nullopt};
  // A LOCAL header or a Unix family may still carry an address block; it is counted in Size, so
  // the reader skips it, but not decoded.
  if (command == kProxy && (family == kInet || family == kInet6)) {
    parsed.Addresses = v2Addresses(bytes.data() + kV2Fixed, family == kInet ? 4 : 16);
  }
  return parsed;
}

bool bothIpv4(const ProxyAddresses& addresses) {
  return addresses.Source.Address.Size == 4 && addresses.Destination.Address.Size == 4;
}

// The address as 16 bytes, an IPv4 one mapped into IPv6.
std::array<std::uint8_t, 16> asIpv6(const IpAddress& address) {
  if (address.Size == 16) return address.Bytes;
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::copy_n(address.Bytes.begin(), 4, mapped.begin() + 12);
  return mapped;
}

std::string addressText(const IpAddress& address, bool ipv4) {
  return ipv4 ? address.Text() : IpAddress{asIpv6(address), 16}.Text();
}

// Most significant byte first: 300 in two bytes is 0x01 0x2C.
void appendBigEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void appendAddress(std::string& out, const IpAddress& address, bool ipv4) {
  const auto bytes = ipv4 ? address.Bytes : asIpv6(address);
  out.append(reinterpret_cast<const char*>(bytes.data()), ipv4 ? 4 : 16);
}

}  // namespace

ProxyParse ParseProxyHeader(Bytes bytes) {
  if (bytes.empty()) return incomplete();
  // The two starts differ in their first byte, so a single byte settles which version is being
  // read.
  if (startsLike(bytes, kV1Prefix)) return bytes.size() < kV1Prefix.size() ? incomplete() : parseV1(bytes);
  if (startsLike(bytes, kV2Signature)) return bytes.size() < kV2Signature.size() ? incomplete() : parseV2(bytes);
  return invalid();
}

std::string ProxyHeaderV1(const ProxyAddresses& addresses) {
  const bool ipv4 = bothIpv4(addresses);
  return std::string(kV1Prefix) + (ipv4 ? "TCP4 " : "TCP6 ") + addressText(addresses.Source.Address, ipv4) + ' ' +
         addressText(addresses.Destination.Address, ipv4) + ' ' + std::to_string(addresses.Source.Port) + ' ' +
         std::to_string(addresses.Destination.Port) + "\r\n";
}

void AppendProxyTlv(std::string& tlvs, ProxyTlv type, std::string_view value) {
  if (value.empty() || (type != ProxyTlv::Ssl && value.size() > kMaxTlvText)) return;
  tlvs += static_cast<char>(type);
  appendBigEndian(tlvs, static_cast<std::uint32_t>(value.size()), 2);
  tlvs += value;
}

// Gives five bytes, the flags and a 4-byte verify field. Sub-TLVs are appended to this string, and
// the result is then passed to AppendProxyTlv as the value of the Ssl TLV.
std::string ProxySslPrefix(std::uint8_t client, std::uint32_t verify) {
  std::string prefix(1, static_cast<char>(client));
  appendBigEndian(prefix, verify, 4);
  return prefix;
}

std::string ProxyHeaderV1Unknown() { return std::string(kV1Prefix) + "UNKNOWN\r\n"; }

namespace {

// A version 2 header's fixed part: what follows it is `length` bytes long.
std::string v2Start(V2Command command, std::uint8_t familyAndProtocol, std::size_t length) {
  // Must mirror what parseV2 reads: signature in bytes 0 to 11, version and command in 12 (0x21
  // for PROXY), family and transport in 13, length in 14 and 15.
  std::string header(kV2Signature.begin(), kV2Signature.end());
  header += static_cast<char>(kVersion2 << 4 | command);
  header += static_cast<char>(familyAndProtocol);
  appendBigEndian(header, static_cast<std::uint32_t>(length), 2);
  return header;
}

}  // namespace

std::string ProxyHeaderV2Local(std::string_view tlvs) {
  return v2Start(kLocal, kUnspecified << 4, tlvs.size()) + std::string(tlvs);
}

std::string ProxyHeaderV2(const ProxyAddresses& addresses, std::string_view tlvs) {
  const bool ipv4 = bothIpv4(addresses);
  const V2Family family = ipv4 ? kInet : kInet6;
  // The length covers the address block and the TLVs but not the 16 fixed bytes: IPv4 with 10
  // bytes of TLVs gives 22. The appends below must follow the order that v2Addresses reads.
  std::string header = v2Start(kProxy, family << 4 | kStream, addressBlockSize(family) + tlvs.size());
  appendAddress(header, addresses.Source.Address, ipv4);
  appendAddress(header, addresses.Destination.Address, ipv4);
  appendBigEndian(header, addresses.Source.Port, 2);
  appendBigEndian(header, addresses.Destination.Port, 2);
  return header + std::string(tlvs);
}

}  // namespace pellaquin
