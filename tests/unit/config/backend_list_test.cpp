/*
 * Decodes a tunnel's "connect" object and checks how ParseBackends turns it into one list of
 * backends, whether the file gives a "backends" list or a single address. Successful cases check
 * the values filled in for omitted keys and the limit on retries; failing ones check the exact
 * message and the key it names. The last test checks the name BackendsName makes from the same
 * object.
 */
#include "config/backend_list.h"

#include <gtest/gtest.h>

#include "config/json_read.h"

namespace pellaquin {
namespace {

// The connecting side of a one-tunnel file whose "connect" is this JSON.
TCPConnect connectOf(const std::string& json) {
  Config config;
  // Values of the wrong type, such as "health-check": true, must pass this step without an error,
  // so that ParseBackends is the one to report them.
  const Error err = DecodeJson(R"({"tunnels": [{"connect": )" + json + "}]}", config);
  EXPECT_FALSE(err) << err.Message();
  return config.Tunnels->at(0).Connect;
}

TEST(ParseBackends, AListTakesThePlaceOfTheAddress) {
  // The three entries differ on purpose: a host name, an IPv6 address with its own weight, and a
  // Unix socket, which has no port.
  const auto keys = ParseBackends(connectOf(R"({"backends": [{"address": "a.example", "port": 80},
      {"address": "::1", "port": 81, "weight": 3}, {"address": "unix:/run/app.sock"}],
      "balance": "least-connections", "retries": 5, "health-check": {"interval": 7}, "server-name": "app"})"));
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->Backends.size(), 3u);
  EXPECT_TRUE(keys->Pooled);
  // An IPv6 address gets brackets to keep its colons apart from the port: "::1" and 81 become
  // "[::1]:81".
  EXPECT_EQ(keys->Backends[1].Address.Text, "[::1]:81");
  EXPECT_EQ(keys->Backends[1].Weight, 3);
  // A backend without a weight gets 1.
  EXPECT_EQ(keys->Backends[0].Weight, 1);
  // The name set once on the connecting side applies to the backend; without one, as in the single
  // address below, the address itself is used.
  EXPECT_EQ(keys->Backends[0].ServerName, "app");
  EXPECT_EQ(keys->Balancing, Balance::LeastConnections);
  // Five retries were asked for, but three backends leave only two others to try.
  EXPECT_EQ(keys->Retries, 2) << "never more retries than other backends";
  ASSERT_TRUE(keys->Health);
  EXPECT_EQ(keys->Health->Interval, Seconds{7});
  // Only the interval was given, so this value and the next two are the defaults.
  EXPECT_EQ(keys->Health->Timeout, Seconds{2});
  EXPECT_EQ(keys->Health->Rise, 2);
  EXPECT_EQ(keys->Health->Fall, 3);

  // A single address also yields a list, of one backend, but it is not pooled and gets no retries.
  const auto one = ParseBackends(connectOf(R"({"address": "b.example", "port": 443})"));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Pooled);
  EXPECT_EQ(one->Retries, 0);
  EXPECT_EQ(one->Backends.at(0).ServerName, "b.example");
}

TEST(ParseBackends, NamesTheFirstInvalidKey) {
  struct Case {
    const char* connect;
    const char* error;
  };
  // Indexes in the messages count from 0, so a bad port in the second entry is reported as
  // "backends[1].port". A Unix socket has no host name to verify a certificate against, hence the
  // need for "server-name" once TLS is on. The last two cases show that pool settings are refused
  // beside a single address, even when the value is valid or an empty object.
  for (const Case& c : {
           Case{R"({"backends": []})", "backends: [] is not a list of at least one backend"},
           Case{R"({"backends": {"address": "a"}})", R"(backends: {"address":"a"} is not a list of at least one backend)"},
           Case{R"({"backends": [{"address": "a", "port": 1}], "address": "b"})",
                R"(backends: takes the place of "address" and "port")"},
           Case{R"({"backends": [{"port": 1}]})", R"(backends[0]: needs an "address")"},
           Case{R"({"backends": [{"address": " ", "port": 1}]})",
                R"(backends[0].address: " " is not a host name, an IP address or "unix:" and a path)"},
           Case{R"({"backends": [{"address": "a"}]})", R"(backends[0]: "a" needs a "port")"},
           Case{R"({"backends": [{"address": "a", "port": 1}, {"address": "a", "port": 65536}]})",
                "backends[1].port: 65536 is not a port from 1 to 65535"},
           Case{R"({"backends": [{"address": "unix:/s", "port": 1}]})",
                "backends[0].port: 1 given with a Unix socket address, which takes none"},
           Case{R"({"backends": [{"address": "unix:/s"}], "tls": true})",
                "backends[0].server-name: needed to verify the certificate of a TLS backend on a Unix socket"},
           Case{R"({"backends": [{"address": "a", "port": 1, "weight": 0}]})",
                "backends[0].weight: 0 is not a whole number from 1 to 1000"},
           Case{R"({"backends": [{"address": "a", "port": 1}, {"address": "a", "port": 1}]})",
                R"(backends[1]: "a" is given twice)"},
           Case{R"({"backends": [{"address": "a", "port": 1}], "balance": "random"})",
                R"(balance: "random" is not "round-robin", "least-connections" or "first")"},
           Case{R"({"backends": [{"address": "a", "port": 1}], "retries": -1})",
                "retries: -1 is not a whole number of 0 or more"},
           Case{R"({"backends": [{"address": "a", "port": 1}], "health-check": true})",
                R"(health-check: true is not an object of "interval", "timeout", "rise" and "fall")"},
           Case{R"({"backends": [{"address": "a", "port": 1}], "health-check": {"fall": 0}})",
                "health-check.fall: 0 is not a whole number from 1 to 86400"},
           Case{R"({"address": "a", "port": 1, "retries": 1})", R"(retries: needs "backends")"},
           Case{R"({"address": "a", "port": 1, "health-check": {}})", R"(health-check: needs "backends")"},
       }) {
    const auto keys = ParseBackends(connectOf(c.connect));
    // Stops here on an unexpected success, because error() may only be read from a failed result.
    ASSERT_FALSE(keys) << c.connect;
    EXPECT_EQ(keys.error().Message(), c.error);
  }
}

TEST(BackendsName, ListsEveryBackendAsWritten) {
  EXPECT_EQ(BackendsName(connectOf(R"({"address": "a", "port": 1})")), "a:1");
  // Entries are joined by a comma without a space, and a Unix socket appears without a port.
  EXPECT_EQ(BackendsName(connectOf(R"({"backends": [{"address": "a", "port": 1}, {"address": "unix:/s"}]})")),
            "a:1,unix:/s");
}

}  // namespace
}  // namespace pellaquin
