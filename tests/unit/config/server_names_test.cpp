/*
 * Covers the rules for server names at two levels. CheckServerNames looks at the name list of a
 * single listener, while FindSharedAddressProblem compares the tunnels of a whole configuration
 * that listen on the same address. Problems there are checked by the tunnel they are pinned on and
 * by their message, which may point to a second tunnel.
 */
#include "config/server_names.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

Tunnel tunnel(std::int64_t port, std::optional<std::vector<std::string>> names, bool tls = true,
              std::int64_t backend = 80) {
  Tunnel t;
  t.Listen.Addr = t.Connect.Addr = "127.0.0.1";
  t.Listen.Port = port;
  t.Connect.Port = backend;
  if (tls) t.Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "a.key", "", "", ""}};
  if (names) t.Listen.ServerNames = {*names, ""};
  return t;
}

TEST(CheckServerNames, ExactNamesAndOneLabelWildcards) {
  struct Case {
    TextListSetting names;
    const char* error;  // null: valid
  };
  // A setting pairs a parsed value with raw text. When the value is missing, as for the bare
  // string "a.example", the message shows the raw text; an empty list is a parsed value and is
  // refused as []. A wildcard is accepted just as a leading "*." before a host name, so "*" and
  // "*.*.example" fail.
  for (const Case& c : {Case{{{{"a.example", "*.example.com", "localhost"}}, ""}, nullptr},
                        Case{{std::nullopt, "\"a.example\""}, R"(server-names: "a.example" is not a list of server names)"},
                        Case{{std::vector<std::string>{}, ""}, "server-names: [] is not a list of server names"},
                        Case{{{{"a..example"}}, ""}, R"(server-names: "a..example" is not a host name or "*." and a host name)"},
                        Case{{{{"*.*.example"}}, ""}, R"(server-names: "*.*.example" is not a host name or "*." and a host name)"},
                        Case{{{{"a b"}}, ""}, R"(server-names: "a b" is not a host name or "*." and a host name)"},
                        Case{{{{"*"}}, ""}, R"(server-names: "*" is not a host name or "*." and a host name)"}}) {
    TCPListen listen;
    listen.ServerNames = c.names;
    const Error err = CheckServerNames(listen);
    EXPECT_EQ(err ? err.Message() : "", c.error ? c.error : "");
  }
}

TEST(FindSharedAddressProblem, GroupsTunnelsByAddressOnlyWhenNamed) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::vector<Tunnel> tunnels;
    // The problem is pinned on the later of two clashing tunnels; the earlier one appears in the
    // message. With two defaults, the tunnel to port 81 is named here and the one to port 80 in
    // the error.
    const char* tunnel;  // the tunnel named, null: no problem
    const char* error;
  };
  // Sharing rules start to apply once at least one tunnel on the address has names: two unnamed
  // plain listeners give no problem. Names clash regardless of case, so "A.example" and
  // "a.EXAMPLE" collide, yet the message keeps each spelling as written.
  const std::vector<Case> cases = {
      {"names and one default", {tunnel(1, Names{{"a.example"}}), tunnel(1, Names{{"*.b.example"}}), tunnel(1, {})},
       nullptr, nullptr},
      {"shared without names fails to listen later, as ever", {tunnel(1, {}, false), tunnel(1, {}, false)}, nullptr,
       nullptr},
      {"two defaults", {tunnel(1, {}), tunnel(1, Names{{"a.example"}}), tunnel(1, {}, true, 81)},
       "<127.0.0.1:1 -> 127.0.0.1:81>",
       "server-names: tunnel <127.0.0.1:1 -> 127.0.0.1:80> already answers the other names on 127.0.0.1:1"},
      {"a plain listener among them", {tunnel(1, Names{{"a.example"}}), tunnel(1, {}, false, 81)},
       "<127.0.0.1:1 -> 127.0.0.1:81>",
       "server-names: the tunnels sharing 127.0.0.1:1 by name must all listen with TLS"},
      {"a name twice, in other cases", {tunnel(1, Names{{"A.example"}}), tunnel(1, Names{{"a.EXAMPLE"}}, true, 81)},
       "<127.0.0.1:1 a.EXAMPLE -> 127.0.0.1:81>",
       R"(server-names: "a.EXAMPLE" is a name of tunnel <127.0.0.1:1 A.example -> 127.0.0.1:80> too)"},
  };
  for (const Case& c : cases) {
    Config config;
    config.Tunnels = c.tunnels;
    const auto problem = FindSharedAddressProblem(config);
    ASSERT_EQ(problem.has_value(), c.tunnel != nullptr) << c.what;
    // Stop here for the valid cases, whose expected texts are null and must not be compared.
    if (!problem) continue;
    EXPECT_EQ(problem->TunnelName, c.tunnel) << c.what;
    EXPECT_EQ(problem->Err.Message(), c.error) << c.what;
  }
}

TEST(FindSharedAddressProblem, TheTunnelsMustOpenTheAddressAlike) {
  Config config;
  // The two tunnels would share port 1 properly, one by name and one as the default. Turning on
  // AcceptProxy for the second alone is the one difference that causes the error.
  config.Tunnels = {tunnel(1, std::vector<std::string>{"a.example"}), tunnel(1, {})};
  (*config.Tunnels)[1].Listen.AcceptProxy = {true, ""};
  const auto problem = FindSharedAddressProblem(config);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Err.Message(), "accept-proxy and reuse-port must be the same on every tunnel sharing 127.0.0.1:1");
  // The second tunnel has no names itself, but it shares by name because the first one on its
  // address does. Port 2 has no tunnel with names, so it does not.
  EXPECT_TRUE(SharesByName(*config.Tunnels, (*config.Tunnels)[1].Listen));
  EXPECT_FALSE(SharesByName(*config.Tunnels, tunnel(2, {}).Listen));
}

}  // namespace
}  // namespace pellaquin
