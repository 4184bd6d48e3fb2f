/*
 * Checks the PROXY protocol in both directions, in its text form (version 1) and its binary form
 * (version 2). One table drives two tests: the first compares the parser's verdict, header length
 * and addresses, the second cuts each complete header at every shorter length and expects a
 * request for more. Addresses are compared by writing them as a version 1 line, so the parsing
 * tests lean on ProxyHeaderV1, which has a test against literal text of its own. The writers are
 * checked against hand-made bytes or by parsing their output.
 */
#include "base/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace pellaquin {
namespace {

using namespace std::string_literals;
using Status = ProxyParse::Status;

// The s suffix keeps the NUL in the middle; as a plain C string the signature would end after four
// of its 12 bytes.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

ProxyParse parse(const std::string& bytes) {
  // The length comes from the string's size, so NUL bytes inside a header reach the parser.
  return ParseProxyHeader(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The high byte goes first, as on the wire: 1037 becomes 04 0D.
std::string bigEndian16(std::size_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

// A version 2 header: version and command, family and transport, then the body.
std::string v2(char command, char family, const std::string& body) {
  // The signature has to stand first: it makes each + append to a string, where command + family
  // alone would add two numbers. The length counts only the body, not the 16 bytes before it.
  return kSignature + command + family + bigEndian16(body.size()) + body;
}

// Two addresses of 4 bytes, then two ports of 2, make 12 bytes. The source port DC 04 is 220 * 256
// + 4 = 56324.
const std::string kInetBlock = "\xC0\x00\x02\x01" "\xC6\x33\x64\x02" "\xDC\x04" "\x01\xBB"s;  // 192.0.2.1:56324 -> 198.51.100.2:443
// Each address is 4 + 11 + 1 = 16 bytes, so the block with its two ports takes 36.
const std::string kInet6Block = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01" + "\x20\x01\x0d\xb8"s +
                                std::string(11, '\0') + "\x02" + "\x00\x01\xFF\xFF"s;  // [2001:db8::1]:1 -> [2001:db8::2]:65535
// Type 5, a length of 3 in two bytes, then the value. The literal is split because a hexadecimal
// escape would take the letters "abc" as further digits.
const std::string kTlv = "\x05\x00\x03" "abc"s;

// The addresses as a version 1 line shows them, for comparison.
std::string shown(const ProxyParse& parsed) { return parsed.Addresses ? ProxyHeaderV1(*parsed.Addresses) : "none"; }

struct Case {
  const char* what;
  std::string bytes;
  Status status;
  std::size_t size = 0;           // Complete: the header's length
  std::string addresses = "none";  // Complete: as a version 1 line
};

const std::string kV1Inet = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
const std::string kV1Inet6 = "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n";
// 14 bytes of prefix, 91 of filler and the 2 of the line end make 107, the longest line the parser
// accepts.
const std::string kLongest = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";  // 107 bytes

// The table uses the constants and v2 above, and objects in one file are initialized in the order
// of their definition, so it must stay below them. Sizes are the header's alone, without the
// stream that follows: 16 + 12 = 28 for INET, 16 + 36 = 52 for INET6, and 28 + 6 = 34 with the
// TLV. In version 1 the limit decides: 106 bytes without a line end are incomplete, 107 are
// invalid. In version 2 a length field of 12 + 1025 is refused before any of the body has arrived.
const Case kCases[] = {
    // Version 1.
    {"TCP4, then the stream", kV1Inet + "GET /", Status::Complete, kV1Inet.size(), kV1Inet},
    {"TCP6", kV1Inet6, Status::Complete, kV1Inet6.size(), kV1Inet6},
    {"UNKNOWN", "PROXY UNKNOWN\r\n", Status::Complete, 15},
    {"UNKNOWN with addresses ignored", "PROXY UNKNOWN ::1 ::2 1 2\r\n", Status::Complete, 27},
    {"the longest line", kLongest, Status::Complete, 107},
    {"a line one byte too long", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", Status::Invalid},
    {"no end within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Status::Invalid},
    {"no end yet", "PROXY UNKNOWN " + std::string(92, 'x'), Status::Incomplete},
    {"nothing yet", "", Status::Incomplete},
    {"half the prefix", "PROX", Status::Incomplete},
    {"LF without CR", "PROXY UNKNOWN\n", Status::Invalid},
    {"CR without LF", "PROXY UNKNOWN\rX", Status::Invalid},
    {"two spaces", "PROXY TCP4 192.0.2.1  198.51.100.2 56324 443\r\n", Status::Invalid},
    {"a field too many", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443 1\r\n", Status::Invalid},
    {"a field too few", "PROXY TCP4 192.0.2.1 198.51.100.2 56324\r\n", Status::Invalid},
    {"IPv6 address in TCP4", "PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n", Status::Invalid},
    {"IPv4 address in TCP6", "PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n", Status::Invalid},
    {"octet with a leading zero", "PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n", Status::Invalid},
    {"port out of range", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n", Status::Invalid},
    {"port with a leading zero", "PROXY TCP4 192.0.2.1 198.51.100.2 0443 443\r\n", Status::Invalid},
    {"port with a sign", "PROXY TCP4 192.0.2.1 198.51.100.2 +1 443\r\n", Status::Invalid},
    {"unknown protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n", Status::Invalid},
    {"a NUL after an address", "PROXY TCP4 192.0.2.1\0x 198.51.100.2 1 2\r\n"s, Status::Invalid},
    {"lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", Status::Invalid},
    {"plain HTTP", "GET / HTTP/1.1\r\n", Status::Invalid},
    {"a TLS client hello", "\x16\x03\x01\x02\x00", Status::Invalid},
    // Version 2.
    {"INET, then the stream", v2('\x21', '\x11', kInetBlock) + "\x16\x03", Status::Complete, 28, kV1Inet},
    {"INET6", v2('\x21', '\x21', kInet6Block), Status::Complete, 52, kV1Inet6},
    {"INET with a TLV", v2('\x21', '\x11', kInetBlock + kTlv), Status::Complete, 34, kV1Inet},
    {"LOCAL: addresses ignored", v2('\x20', '\x11', kInetBlock), Status::Complete, 28},
    {"LOCAL, unspecified", v2('\x20', '\x00', ""), Status::Complete, 16},
    {"PROXY, unspecified", v2('\x21', '\x00', kTlv), Status::Complete, 22},
    {"UNIX: no address to use", v2('\x21', '\x31', std::string(216, 'u')), Status::Complete, 232},
    {"1 KiB of TLVs", v2('\x21', '\x11', kInetBlock + "\x04\x03\xFD"s + std::string(1021, '\0')), Status::Complete,
     16 + 12 + 1024, kV1Inet},
    {"a byte over 1 KiB of TLVs, told by the length alone", kSignature + "\x21\x11"s + bigEndian16(12 + 1025),
     Status::Invalid},
    {"a TLV longer than what is left", v2('\x21', '\x11', kInetBlock + "\x05\x00\x04" "abc"s), Status::Invalid},
    {"a TLV cut in its header", v2('\x21', '\x11', kInetBlock + "\x05\x00"s), Status::Invalid},
    {"length shorter than the addresses", v2('\x21', '\x11', kInetBlock.substr(0, 11)), Status::Invalid},
    {"version 1 in a version 2 header", v2('\x11', '\x11', kInetBlock), Status::Invalid},
    {"unknown command", v2('\x22', '\x11', kInetBlock), Status::Invalid},
    {"unknown family", v2('\x21', '\x41', kInetBlock), Status::Invalid},
    {"datagrams", v2('\x21', '\x12', kInetBlock), Status::Invalid},
    {"a signature byte wrong", "\r\n\r\n\0\r\nQUIZ"s, Status::Invalid},
    {"the signature so far", "\r\n\r\n\0\r"s, Status::Incomplete},
    {"the fixed part, not the addresses", v2('\x21', '\x11', kInetBlock).substr(0, 27), Status::Incomplete},
};

TEST(ProxyHeader, ParsesStrictly) {
  for (const Case& c : kCases) {
    const ProxyParse parsed = parse(c.bytes);
    EXPECT_EQ(parsed.State, c.status) << c.what;
    // Size and addresses have a meaning only for a complete header.
    if (c.status != Status::Complete) continue;
    EXPECT_EQ(parsed.Size, c.size) << c.what;
    EXPECT_EQ(shown(parsed), c.addresses) << c.what;
  }
}

// A reader takes every byte of an incomplete header off the connection:
// no part of a header may look complete or wrong.
TEST(ProxyHeader, EveryPartOfAHeaderIsIncomplete) {
  for (const Case& c : kCases) {
    if (c.status != Status::Complete) continue;
    // The loop stops at the header's own length, so the stream bytes some cases append are left
    // out. The 15 bytes of "PROXY UNKNOWN" with its line end give 15 parts, from 0 to 14 bytes.
    for (std::size_t size = 0; size < c.size; ++size) {
      EXPECT_EQ(parse(c.bytes.substr(0, size)).State, Status::Incomplete) << c.what << ", " << size << " bytes";
    }
  }
}

IpAddress address(const char* text) {
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text, bytes) == 1) return IpAddress::FromBytes(bytes, 4);
  ::inet_pton(AF_INET6, text, bytes);
  return IpAddress::FromBytes(bytes, 16);
}

TEST(ProxyHeader, WritesVersion1) {
  EXPECT_EQ(ProxyHeaderV1({{address("192.0.2.1"), 56324}, {address("198.51.100.2"), 443}}), kV1Inet);
  EXPECT_EQ(ProxyHeaderV1({{address("2001:db8::1"), 1}, {address("2001:db8::2"), 65535}}), kV1Inet6);
  // A dual-stack listener's IPv4 client is IPv4; mixed families are written as IPv6.
  EXPECT_EQ(ProxyHeaderV1({{address("::ffff:192.0.2.1"), 1}, {address("::ffff:198.51.100.2"), 2}}),
            "PROXY TCP4 192.0.2.1 198.51.100.2 1 2\r\n");
  EXPECT_EQ(ProxyHeaderV1({{address("192.0.2.1"), 1}, {address("2001:db8::2"), 2}}),
            "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 1 2\r\n");
}

TEST(ProxyHeader, WritesVersion2) {
  const ProxyAddresses inet{{address("192.0.2.1"), 56324}, {address("198.51.100.2"), 443}};
  EXPECT_EQ(ProxyHeaderV2(inet, kTlv), v2('\x21', '\x11', kInetBlock + kTlv));
  const ProxyAddresses mixed{{address("192.0.2.1"), 1}, {address("2001:db8::2"), 2}};
  const ProxyParse parsed = parse(ProxyHeaderV2(mixed, ""));
  ASSERT_EQ(parsed.State, Status::Complete);
  // The IPv4 side is widened to 16 bytes, so the header has the INET6 size, 16 + 36.
  EXPECT_EQ(parsed.Size, 52u);
  EXPECT_EQ(shown(parsed), "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 1 2\r\n");
}

// A client without an address (a Unix socket's) gets the headers that give none.
TEST(ProxyHeader, WritesHeadersWithoutAddresses) {
  EXPECT_EQ(ProxyHeaderV1Unknown(), "PROXY UNKNOWN\r\n");
  // Without an address block the TLVs follow the 16 fixed bytes directly.
  EXPECT_EQ(ProxyHeaderV2Local(kTlv), v2('\x20', '\x00', kTlv));
  for (const std::string& header : {ProxyHeaderV1Unknown(), ProxyHeaderV2Local(kTlv), ProxyHeaderV2Local("")}) {
    const ProxyParse parsed = parse(header);
    EXPECT_EQ(parsed.State, Status::Complete);
    // The parser must take in the TLVs as well; bytes left over would be read as the start of the
    // client's stream.
    EXPECT_EQ(parsed.Size, header.size());
    EXPECT_EQ(shown(parsed), "none");
  }
}

TEST(ProxyHeader, TlvsLeaveOutWhatIsEmptyOrTooLong) {
  std::string tlvs;
  AppendProxyTlv(tlvs, ProxyTlv::Alpn, "");
  // A value over 255 bytes is left out whole, not cut: a shortened name would be a different name.
  AppendProxyTlv(tlvs, ProxyTlv::Authority, std::string(256, 'a'));
  EXPECT_EQ(tlvs, "");
  AppendProxyTlv(tlvs, ProxyTlv::Authority, std::string(255, 'a'));
  EXPECT_EQ(tlvs, "\x02\x00\xFF"s + std::string(255, 'a'));
  tlvs.clear();
  // The SSL TLV holds sub-TLVs and may be longer.
  const std::string ssl = ProxySslPrefix(kProxyClientSsl | kProxyClientCertConnection, 0x01020304) + std::string(300, 's');
  AppendProxyTlv(tlvs, ProxyTlv::Ssl, ssl);
  // The length 01 31 is 305: one byte of flags, four bytes of the number with the highest first,
  // and 300 of filler. The two flags combine to 03.
  EXPECT_EQ(tlvs, "\x20\x01\x31\x03\x01\x02\x03\x04"s + std::string(300, 's'));
}

}  // namespace
}  // namespace pellaquin
