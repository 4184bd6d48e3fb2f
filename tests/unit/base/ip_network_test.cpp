#include "base/ip_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace pellaquin {
namespace {

IpAddress address(const std::string& text) {
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return IpAddress::FromBytes(bytes, 4);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), bytes), 1) << text;
  return IpAddress::FromBytes(bytes, 16);
}

struct Case {
  const char* network;
  const char* inside;
  const char* outside;
};

TEST(IpNetwork, ContainsExactlyItsPrefix) {
  const Case cases[] = {
      {"127.0.0.0/8", "127.255.0.1", "128.0.0.1"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.4"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.2"},            // a bare address is one host
      {"192.168.1.77/26", "192.168.1.64", "192.168.1.128"},  // bits past the prefix are ignored
      {"0.0.0.0/0", "1.2.3.4", "::1"},                 // every IPv4 address, no IPv6 one
      {"::1/128", "::1", "::2"},
      {"fd00::/7", "fdff::1", "fe00::1"},
      {"::/0", "2001:db8::1", "10.0.0.1"},
      {"10.0.0.0/8", "::ffff:10.9.8.7", "::ffff:11.0.0.1"},  // a dual-stack listener's IPv4 client
      {"::ffff:10.0.0.0/104", "10.1.2.3", "11.0.0.1"},       // a mapped network is the IPv4 one
      {"::/80", "::1", "::ffff:0.0.0.1"},                    // but a wider one holds no IPv4 client
  };
  for (const Case& c : cases) {
    const auto network = IpNetwork::Parse(c.network);
    ASSERT_TRUE(network) << c.network;
    EXPECT_TRUE(network->Contains(address(c.inside))) << c.network << " " << c.inside;
    EXPECT_FALSE(network->Contains(address(c.outside))) << c.network << " " << c.outside;
  }
}

TEST(IpNetwork, RejectsWhatIsNotCidr) {
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8/8", "10.0.0.0/-1",
                           "10.0.0.0/+8", "10.0.0.0/ 8", " 10.0.0.0/8", "10.0.0/8", "localhost/8", "10.0.0.0/8x",
                           "fe80::1%lo/64"}) {
    EXPECT_FALSE(IpNetwork::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace pellaquin
