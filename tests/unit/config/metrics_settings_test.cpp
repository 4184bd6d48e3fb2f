/*
 * Checks how a metrics address text is split into host and port, and how a bad setting is
 * reported. Two tables feed texts straight to ParseMetricsAddress; the last test goes through
 * CheckMetricsSettings, whose message must quote the value as the configuration gave it.
 */
#include "config/metrics_settings.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(ParseMetricsAddress, ReadsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::int64_t port;
  };
  // Brackets belong to the notation, not to the host: "[::1]:1" gives "::1". Ports 1 and 65535 are
  // the two ends of the accepted range.
  for (const Case& c : {Case{"127.0.0.1:9464", "127.0.0.1", 9464}, Case{"[::1]:1", "::1", 1},
                        Case{"metrics.example:65535", "metrics.example", 65535}, Case{"[::]:80", "::", 80}}) {
    const auto parsed = ParseMetricsAddress(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->Host, c.host);
    EXPECT_EQ(parsed->Port, c.port);
  }
}

TEST(ParseMetricsAddress, RefusesWhatIsNotHostColonPort) {
  // An unbracketed "::1:9464" is refused, since its last colon could belong to the address. The
  // twenty-digit port does not fit in 64 bits and must fail, not wrap round to some valid number.
  for (const char* text : {"", "9464", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                           "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:80x", "::1:9464", "[::1]9464", "[::1:9464",
                           "[]:80", "a b:80", "[::1]:99999999999999999999"}) {
    EXPECT_FALSE(ParseMetricsAddress(text)) << text;
  }
}

TEST(CheckMetricsSettings, NamesTheKeyAndTheValueGiven) {
  Config config;
  EXPECT_FALSE(CheckMetricsSettings(config));
  config.Metrics = {"localhost:9464", ""};
  EXPECT_FALSE(CheckMetricsSettings(config));
  config.Metrics = {"9464", ""};
  EXPECT_EQ(CheckMetricsSettings(config).Message(),
            R"(metrics: "9464" is not an address as "host:port" (an IPv6 address in brackets))");
  // With no string value, the second member carries the raw text, so 9464 appears in the message
  // without quotes.
  config.Metrics = {std::nullopt, "9464"};
  EXPECT_EQ(CheckMetricsSettings(config).Message(),
            R"(metrics: 9464 is not an address as "host:port" (an IPv6 address in brackets))");
}

}  // namespace
}  // namespace pellaquin
