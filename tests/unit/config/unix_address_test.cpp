/*
 * Pins down how Unix socket addresses in a configuration are resolved, checked and given a file
 * mode. Resolution joins a relative path after "unix:" to the configuration file's directory;
 * other addresses come back unchanged, even when malformed. Refusing bad ones is left to
 * CheckUnixAddress, whose Error is false on success and true on failure.
 */
#include "config/unix_address.h"

#include <gtest/gtest.h>

#include "config/tunnel_keys.h"

namespace pellaquin {
namespace {

TEST(UnixAddress, RelativePathsJoinTheConfigurationFilesDirectory) {
  struct Case {
    const char* address;
    const char* resolved;
  };
  for (const Case& c : {Case{"unix:run/app.sock", "unix:/etc/pellaquin/run/app.sock"},
                        Case{"unix:../run/./app.sock", "unix:/etc/run/app.sock"},
                        Case{"unix:/run/app.sock", "unix:/run/app.sock"},
                        Case{"unix:/run//app.sock", "unix:/run//app.sock"},  // absolute: as written
                        Case{"unix:@app", "unix:@app"},
                        Case{"unix:", "unix:"},  // left for the check to refuse
                        Case{"run/app.sock", "run/app.sock"},
                        Case{"10.0.0.1", "10.0.0.1"}}) {
    EXPECT_EQ(ResolveUnixAddress("/etc/pellaquin/config.json", c.address), c.resolved) << c.address;
  }
  // A bare configuration file name has no directory part to join, so the address stays relative.
  EXPECT_EQ(ResolveUnixAddress("config.json", "unix:app.sock"), "unix:app.sock");
}

TEST(UnixAddress, ResolvesBothSidesOfEveryTunnel) {
  Config config;
  config.Tunnels.emplace(2);
  (*config.Tunnels)[0].Listen.Addr = "unix:in.sock";
  (*config.Tunnels)[0].Connect.Addr = "127.0.0.1";
  (*config.Tunnels)[1].Listen.Addr = "0.0.0.0";
  (*config.Tunnels)[1].Connect.Addr = "unix:out.sock";
  ResolveAddresses(config, "/srv/tunnels.json");
  EXPECT_EQ((*config.Tunnels)[0].Listen.Addr, "unix:/srv/in.sock");
  EXPECT_EQ((*config.Tunnels)[0].Connect.Addr, "127.0.0.1");
  EXPECT_EQ((*config.Tunnels)[1].Connect.Addr, "unix:/srv/out.sock");
}

TEST(UnixAddress, ChecksThePathAndThatNoPortIsGiven) {
  // With its "/" this path is exactly kMaxUnixPath bytes, 1 + (kMaxUnixPath - 1), the longest
  // accepted; one more "a" below must fail.
  const std::string longest = "unix:/" + std::string(kMaxUnixPath - 1, 'a');
  EXPECT_FALSE(CheckUnixAddress(longest, 0));
  // The "@" takes the byte that "/" took above, so a name is held to the same limit as a path.
  EXPECT_FALSE(CheckUnixAddress("unix:@" + std::string(kMaxUnixPath - 1, 'a'), 0));
  const std::string wanted =
      R"( is not a Unix socket of at most 107 bytes ("unix:/path", "unix:path" or "unix:@name"))";
  EXPECT_EQ(CheckUnixAddress(longest + "a", 0).Message(), "address: \"" + longest + "a\"" + wanted);
  // The explicit length 9 keeps the NUL and the "b" in the string; built from the pointer alone it
  // would end as "unix:/a", a well-formed address.
  for (const std::string& unnamed : {std::string("unix:"), std::string("unix:@"), std::string("unix:/a\0b", 9)}) {
    EXPECT_TRUE(CheckUnixAddress(unnamed, 0)) << unnamed;
  }
  EXPECT_EQ(CheckUnixAddress("unix:/run/a.sock", 80).Message(),
            "port: 80 given with a Unix socket address, which takes none");
}

TEST(UnixAddress, SocketModeIsOctalTextUpTo0777) {
  struct Case {
    TextSetting setting;
    std::optional<std::uint32_t> mode;
  };
  // The value is bounded, not the digit count: 00000600 passes while 1777 exceeds 0777. An 8, a
  // sign, a trailing space or empty text gives nullopt, as does a setting whose Value is absent,
  // here with "420" in Invalid.
  for (const Case& c : {Case{{"0660", ""}, 0660}, Case{{"660", ""}, 0660}, Case{{"0", ""}, 0},
                        Case{{"0777", ""}, 0777}, Case{{"00000600", ""}, 0600}, Case{{"1777", ""}, std::nullopt},
                        Case{{"0800", ""}, std::nullopt}, Case{{"", ""}, std::nullopt},
                        Case{{"0660 ", ""}, std::nullopt}, Case{{"-660", ""}, std::nullopt},
                        Case{{"99999999999999999999", ""}, std::nullopt}, Case{{std::nullopt, "420"}, std::nullopt}}) {
    EXPECT_EQ(ParseSocketMode(c.setting), c.mode) << c.setting.Value.value_or(c.setting.Invalid);
  }
}

}  // namespace
}  // namespace pellaquin
