#include "tunnel/engine/deadline_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pellaquin {
namespace {

struct Entry final : SweepEntry {
  std::function<void(std::uint32_t)> onTick;
  int ticks = 0;
  void OnTick(std::uint32_t now) override {
    ++ticks;
    if (onTick) onTick(now);
  }
};

// Entries end themselves and each other while a tick walks the list: the
// walk must neither skip the living nor touch the removed.
TEST(DeadlineSweep, EntriesMayLeaveDuringATick) {
  asio::io_context context;
  DeadlineSweep& sweep = DeadlineSweep::Of(context);
  Entry a, b, c, d;
  for (Entry* e : {&a, &b, &c, &d}) sweep.Watch(*e);  // ticked in the order d, c, b, a
  d.onTick = [&](std::uint32_t) { sweep.Unwatch(c); };  // the next entry of the walk
  b.onTick = [&](std::uint32_t) { sweep.Unwatch(b); };  // itself
  a.onTick = [&](std::uint32_t now) {
    if (now == 2) sweep.Unwatch(a), sweep.Unwatch(d);
  };
  context.run_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(c.ticks, 0);
  EXPECT_EQ(b.ticks, 1);
  EXPECT_EQ(a.ticks, 2);
  EXPECT_EQ(d.ticks, 2);
  EXPECT_EQ(sweep.Now(), 2u);  // nothing watched: the timer stopped
}

}  // namespace
}  // namespace pellaquin
