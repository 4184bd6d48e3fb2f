/*
 * Checks how ParseTunnel turns the raw settings of a tunnel into typed keys: modes, time-outs,
 * socket addresses and the name used in messages. Most tests start from a valid plain or Unix
 * socket tunnel, change a few settings and parse again, so a failure comes from that change. Some
 * bad values are refused at once, while others are kept in the result as Unknown or as an address
 * without a port.
 */
#include "config/tunnel_keys.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

// The smallest TCP tunnel that parses: no certificates, no PROXY protocol and no label, so its
// name is made from its addresses.
Tunnel plainTunnel() {
  Tunnel tunnel;
  tunnel.Listen.Addr = tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Listen.Port = 1;
  tunnel.Connect.Port = 2;
  return tunnel;
}

TEST(ParseTunnel, ClientAuthKeywordsAreLowerCasedButNotTrimmed) {
  struct Case {
    const char* keyword;
    ClientAuth auth;
  };
  // An unrecognised keyword does not fail the parse; it becomes Unknown. Case is ignored but
  // blanks count, so "REQUIRED" is Required and " required" is Unknown. AuthKeyword keeps the text
  // exactly as given.
  for (const Case& c : {Case{"", ClientAuth::None}, Case{"no", ClientAuth::None}, Case{"NO", ClientAuth::None},
                        Case{"request", ClientAuth::Request}, Case{"Any", ClientAuth::Any},
                        Case{"optional", ClientAuth::Optional}, Case{"REQUIRED", ClientAuth::Required},
                        Case{" required", ClientAuth::Unknown}, Case{"sometimes", ClientAuth::Unknown}}) {
    Tunnel tunnel = plainTunnel();
    tunnel.Listen.ClientAuth = c.keyword;
    const auto keys = ParseTunnel(tunnel);
    ASSERT_TRUE(keys) << c.keyword;
    EXPECT_EQ(keys->Listen.Auth, c.auth) << c.keyword;
    EXPECT_EQ(keys->Listen.AuthKeyword, c.keyword);
  }
  // The CA files are wanted on the trimmed keyword: the loader checks that.
  EXPECT_TRUE(WantsClientCAs(ClientAuthOf("required")));
  EXPECT_FALSE(WantsClientCAs(ClientAuthOf("request")));
}

TEST(ParseTunnel, VerifyModesAndProxyVersions) {
  Tunnel tunnel = plainTunnel();
  tunnel.Listen.ClientVerify = "cert";
  tunnel.Connect.ServerVerify = "skip";
  tunnel.Connect.SendProxy = {"v2", ""};
  auto keys = ParseTunnel(tunnel);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Listen.Verify, ClientVerify::Pinned);
  EXPECT_EQ(keys->Connect.Verify, ServerVerify::Skip);
  EXPECT_EQ(keys->Connect.SendProxy, ProxyVersion::V2);

  tunnel.Listen.ClientVerify = "Cert";  // compared as written
  tunnel.Connect.ServerVerify = "cert";
  // Clearing the setting matters: without it "v2" would carry over from the first parse and Off
  // could not be seen.
  tunnel.Connect.SendProxy = {};
  keys = ParseTunnel(tunnel);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Listen.Verify, ClientVerify::Unknown);
  EXPECT_EQ(keys->Connect.Verify, ServerVerify::Pinned);
  EXPECT_EQ(keys->Connect.SendProxy, ProxyVersion::Off);

  // Unlike the verify modes, which turn into Unknown, a bad PROXY version fails the whole parse,
  // under the connect heading.
  tunnel.Connect.SendProxy = {"v3", ""};
  const auto failed = ParseTunnel(tunnel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Tunnel <127.0.0.1:1 -> 127.0.0.1:2> connect settings is invalid.");
  EXPECT_EQ(failed.error().Err.Message(), R"(send-proxy: "v3" is not "v1" or "v2")");
}

TEST(ParseTunnel, HandshakeTimeOutDefaultsOnlyWhereThereIsAHandshake) {
  Tunnel tunnel = plainTunnel();
  // A plain listener has neither TLS nor a PROXY header to wait for, so its time-out is zero.
  EXPECT_EQ(ParseTunnel(tunnel)->Listen.HandshakeTimeout, Seconds{0});
  tunnel.Listen.AcceptProxy = {true, ""};
  EXPECT_EQ(ParseTunnel(tunnel)->Listen.HandshakeTimeout, kDefaultHandshakeTimeout);
  // An explicit zero is a value of its own and is not replaced by the default, even though
  // AcceptProxy is still on.
  tunnel.Listen.HandshakeTimeout = {0, ""};
  EXPECT_EQ(ParseTunnel(tunnel)->Listen.HandshakeTimeout, Seconds{0});
  tunnel.Listen.AcceptProxy = {};
  tunnel.Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "a.key", "", "", ""}};
  tunnel.Listen.HandshakeTimeout = {7, ""};
  const auto keys = ParseTunnel(tunnel);
  EXPECT_TRUE(keys->Listen.Tls);
  EXPECT_EQ(keys->Listen.HandshakeTimeout, Seconds{7});
}

// Parsing succeeds with ports that no socket can use. The numeric port is left empty, but the text
// still shows what was given, so "[::1]:65536" can appear in a later message. The negative
// time-out is passed on unchanged as well.
TEST(ParseTunnel, PortsOutOfRangeAreKeptForTheirMessage) {
  Tunnel tunnel = plainTunnel();
  tunnel.Listen.Addr = "::1";
  tunnel.Listen.Port = 65536;
  tunnel.Connect.Port = -1;
  tunnel.Connect.Timeout = -3;
  const auto keys = ParseTunnel(tunnel);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->Listen.Socket.Address.Port);
  EXPECT_EQ(keys->Listen.Socket.Address.Text, "[::1]:65536");
  EXPECT_FALSE(keys->Connect.Backends.at(0).Address.Port);
  EXPECT_EQ(keys->Connect.Timeout, Seconds{-3});
  // Both ends of the range, 0 and 65535, still give a port.
  EXPECT_EQ(SocketAddressOf("h", 65535).Port, 65535);
  EXPECT_EQ(SocketAddressOf("h", 0).Port, 0);
}

TEST(ParseTunnel, ANameReplacesTheAddressesOnceChecked) {
  Tunnel tunnel = plainTunnel();
  tunnel.Label = {"api-1.eu_west", ""};
  EXPECT_EQ(ParseTunnel(tunnel)->Name, "api-1.eu_west");
  // The three bad labels hold a blank, nothing at all, and a number instead of text. The error
  // falls back to the address form of the name, because a refused label cannot name the tunnel.
  for (const TextSetting& bad : {TextSetting{"a b", ""}, TextSetting{"", ""}, TextSetting{std::nullopt, "7"}}) {
    tunnel.Label = bad;
    const auto failed = ParseTunnel(tunnel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "Tunnel <127.0.0.1:1 -> 127.0.0.1:2> settings is invalid.");
  }

  // The middle tunnel has no label and must be skipped. The third listens on port 3, so the
  // address names show that the later tunnel is the one reported and the first is the one its
  // message points to.
  std::vector<Tunnel> tunnels(3, plainTunnel());
  tunnels[0].Label = tunnels[2].Label = {"api", ""};
  tunnels[2].Listen.Port = 3;
  const auto twice = FindNameGivenTwice(tunnels);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->TunnelName, "<127.0.0.1:3 -> 127.0.0.1:2>");
  EXPECT_EQ(twice->Err.Message(), R"(name: "api" is the name of tunnel <127.0.0.1:1 -> 127.0.0.1:2> too)");
  tunnels[2].Label = {"web", ""};
  EXPECT_FALSE(FindNameGivenTwice(tunnels));
}

// A valid tunnel between two Unix sockets, with a path on the listening side and an "@" name on
// the connecting side. Ports stay unset, since giving one is an error here.
Tunnel unixTunnel() {
  Tunnel tunnel;
  tunnel.Listen.Addr = "unix:/run/a.sock";
  tunnel.Connect.Addr = "unix:@b";
  return tunnel;
}

TEST(ParseTunnel, UnixSocketsAreNamedWithoutPorts) {
  Tunnel tunnel = unixTunnel();
  tunnel.Listen.SocketMode = {"0660", ""};
  const auto keys = ParseTunnel(tunnel);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Name, "<unix:/run/a.sock -> unix:@b>");
  const SocketAddress& listen = keys->Listen.Socket.Address;
  EXPECT_TRUE(listen.IsUnix());
  EXPECT_EQ(listen.UnixPath, "/run/a.sock");
  EXPECT_EQ(listen.Text, "unix:/run/a.sock");
  // The text is read as octal: "0660" gives 0660, which is 432 in decimal.
  EXPECT_EQ(keys->Listen.Socket.Mode, 0660u);
  EXPECT_EQ(keys->Connect.Backends.at(0).Address.UnixPath, "@b");
  EXPECT_EQ(keys->Connect.Backends.at(0).ServerName, "");  // a socket names no host to send or verify
  EXPECT_FALSE(ParseTunnel(plainTunnel())->Listen.Socket.Address.IsUnix());
}

TEST(ParseTunnel, UnixSocketSettingErrors) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits a
    // fresh Unix socket tunnel.
    void (*change)(Tunnel&);
    // The side of the tunnel, "listen" or "connect", that the error text must name.
    const char* heading;
    const char* message;
  };
  const Case cases[] = {
      {"a port on a Unix listener", [](Tunnel& t) { t.Listen.Port = 80; }, "listen",
       "port: 80 given with a Unix socket address, which takes none"},
      {"a port on a Unix backend", [](Tunnel& t) { t.Connect.Port = 80; }, "connect",
       "port: 80 given with a Unix socket address, which takes none"},
      {"no path", [](Tunnel& t) { t.Connect.Addr = "unix:"; }, "connect",
       R"(address: "unix:" is not a Unix socket of at most 107 bytes ("unix:/path", "unix:path" or "unix:@name"))"},
      {"a mode that is not octal", [](Tunnel& t) { t.Listen.SocketMode = {"0888", ""}; }, "listen",
       R"(socket-mode: "0888" is not octal text from "0" to "0777")"},
      {"a mode that is a number", [](Tunnel& t) { t.Listen.SocketMode = {std::nullopt, "432"}; }, "listen",
       R"(socket-mode: 432 is not octal text from "0" to "0777")"},
      {"a mode on a TCP listener",
       [](Tunnel& t) {
         // The listener is moved to TCP first, because the same mode is valid on the Unix socket
         // it started with.
         t.Listen.Addr = "127.0.0.1";
         t.Listen.SocketMode = {"0660", ""};
       },
       "listen", "socket-mode: only a Unix socket listener has a file mode"},
      {"networks that cannot match a Unix peer",
       [](Tunnel& t) {
         t.Listen.AcceptProxy = {true, ""};
         t.Listen.AcceptProxyFrom = {std::vector<std::string>{"10.0.0.0/8"}, ""};
       },
       "listen",
       "accept-proxy-from: a Unix socket's peers have no address; let only the balancer reach the socket "
       "(socket-mode, the directory's permissions)"},
      {"a shared Unix socket", [](Tunnel& t) { t.Listen.ReusePort = {true, ""}; }, "listen",
       "reuse-port: a Unix socket cannot be shared by processes"},
      {"a TLS backend with no name to verify", [](Tunnel& t) { t.Connect.ConnectTLS = true; }, "connect",
       "server-name: needed to verify the certificate of a TLS backend on a Unix socket"},
  };
  for (const Case& c : cases) {
    Tunnel tunnel = unixTunnel();
    c.change(tunnel);
    const auto failed = ParseTunnel(tunnel);
    ASSERT_FALSE(failed) << c.what;
    // AddressName is taken after the change, since some cases replace an address and the expected
    // heading must follow it.
    EXPECT_EQ(failed.error().Text(), "Tunnel " + tunnel.AddressName() + " " + c.heading + " settings is invalid.")
        << c.what;
    EXPECT_EQ(failed.error().Err.Message(), c.message) << c.what;
  }
  // A TLS backend on a socket is fine with a name to verify, or with no chain to check.
  Tunnel tunnel = unixTunnel();
  tunnel.Connect.ConnectTLS = true;
  // Skipping verification removes the need for a name, so this parses although ServerName is still
  // empty.
  tunnel.Connect.ServerVerify = "skip";
  EXPECT_TRUE(ParseTunnel(tunnel));
  // Verification is back on, so the name is needed again; it reaches the backend as its ServerName
  // instead of the empty one a socket has by default.
  tunnel.Connect.ServerVerify = "";
  tunnel.Connect.ServerName = "api.internal";
  EXPECT_EQ(ParseTunnel(tunnel)->Connect.Backends.at(0).ServerName, "api.internal");
}

}  // namespace
}  // namespace pellaquin
