#include "tunnel/connection_record.h"

#include <gtest/gtest.h>

#include <set>

namespace pellaquin {
namespace {

TEST(CloseReason, EveryReasonHasItsOwnName) {
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(CloseReason::ConnectionLimit); ++i) {
    const std::string_view name = CloseReasonName(static_cast<CloseReason>(i));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(CloseReason::ConnectionLimit) + 1);
}

}  // namespace
}  // namespace pellaquin
