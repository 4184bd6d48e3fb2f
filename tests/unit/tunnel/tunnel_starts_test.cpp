#include "tunnel/tunnel_starts.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pellaquin {
namespace {

using Settled = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Readiness is reported once, after the last tunnel settled and the starter
// launched them all, in whichever order those happen.
TEST(TunnelStarts, SettlesOnceAfterEveryTunnelAndTheLaunch) {
  for (const bool launchFirst : {true, false}) {
    Settled settled;
    TunnelStarts starts(3, [&](std::int64_t started, std::int64_t total) { settled.emplace_back(started, total); });
    if (launchFirst) starts.Launched();
    starts.Started();
    starts.Failed("<a -> b>", Error("listen tcp a: address already in use"));
    EXPECT_TRUE(settled.empty());
    starts.Started();
    if (!launchFirst) {
      EXPECT_TRUE(settled.empty());
      starts.Launched();
    }
    EXPECT_EQ(settled, (Settled{{2, 3}})) << "launch first: " << launchFirst;
  }
}

TEST(TunnelStarts, NoTunnelsSettleAtTheLaunch) {
  Settled settled;
  TunnelStarts starts(0, [&](std::int64_t started, std::int64_t total) { settled.emplace_back(started, total); });
  starts.Launched();
  EXPECT_EQ(settled, (Settled{{0, 0}}));
}

}  // namespace
}  // namespace pellaquin
