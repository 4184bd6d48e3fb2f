/*
 * Checks that FindSettingsProblem finds a bad setting anywhere in a configuration and says which
 * part it belongs to. The heading from Text() names the global group or the tunnel, and Err gives
 * the key, the value and what was wanted.
 */
#include "config/settings_check.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(FindSettingsProblem, ChecksTheReloadAndStopKeys) {
  struct Case {
    BoolSetting watch;
    IntSetting drainTimeout;
    const char* error;  // null: no problem
  };
  // An empty pair, {}, stands for a key that was not given and raises no problem. Zero is a valid
  // drain time-out; -1 is refused as a parsed number, while 1.5 never became one and is quoted
  // from its raw text.
  for (const Case& c : {Case{{true, ""}, {0, ""}, nullptr}, Case{{false, ""}, {30, ""}, nullptr},
                        Case{{std::nullopt, R"("yes")"}, {}, R"(watch: "yes" is not true or false)"},
                        Case{{}, {-1, ""}, "drain-timeout: -1 is not a whole number of 0 or more"},
                        Case{{}, {std::nullopt, "1.5"}, "drain-timeout: 1.5 is not a whole number of 0 or more"}}) {
    Config config;
    config.Watch = c.watch;
    config.DrainTimeout = c.drainTimeout;
    const auto problem = FindSettingsProblem(config);
    if (!c.error) {
      EXPECT_FALSE(problem) << problem->Err.Message();
      continue;
    }
    ASSERT_TRUE(problem) << c.error;
    EXPECT_EQ(problem->Text(), "Reload and stop settings is invalid.");
    EXPECT_EQ(problem->Err.Message(), c.error);
  }
}

TEST(FindSettingsProblem, NamesTheTunnelOfAListeningLimit) {
  Config config;
  Tunnel tunnel;
  tunnel.Listen.Addr = tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Listen.Port = 1;
  tunnel.Connect.Port = 2;
  tunnel.Listen.IdleTimeout = {-5, ""};
  config.Tunnels = {tunnel};
  // Both this and the idle time-out are wrong, so the result shows which check comes first.
  config.DrainTimeout = {-1, ""};  // found after the tunnels, as a start-up checks them
  const auto problem = FindSettingsProblem(config);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Text(), "Tunnel <127.0.0.1:1 -> 127.0.0.1:2> listen settings is invalid.");
  EXPECT_EQ(problem->Err.Message(), "idle-timeout: -5 is not a whole number of 0 or more");
}

}  // namespace
}  // namespace pellaquin
