#include "tunnel/control/acme_upkeep.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(RenewalTime, TwoThirdsOfTheLifetimeLessUpToATwentieth) {
  EXPECT_EQ(RenewalTime(1000, 1900, 0.0), 1600);
  EXPECT_EQ(RenewalTime(1000, 1900, 1.0), 1555);
  EXPECT_EQ(RenewalTime(1000, 1000, 0.5), 1000);
  EXPECT_EQ(RenewalTime(1000, 900, 0.5), 1000);  // a lifetime that makes no sense renews at once
}

}  // namespace
}  // namespace pellaquin
