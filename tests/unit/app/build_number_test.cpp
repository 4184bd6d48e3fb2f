/*
 * Checks strict decimal parsing with a fallback value, and the build number that GetBuild raises
 * to the largest revision it has seen.
 */
#include "app/build_number.h"

#include <gtest/gtest.h>

#include "base/number.h"

namespace pellaquin {
namespace {

TEST(AtoiDef, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"6137", 6137}, {"+7", 7}, {"-7", -7}, {"0", 0}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", -1}, {"", -1}, {" 1", -1},
      {"1 ", -1}, {"1a", -1}, {"+", -1}, {"-", -1}, {"+-1", -1}, {"0x10", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(AtoiDef(text, -1), want) << text;
}

TEST(GetBuild, KeepsTheLargestRevision) {
  // The number is a global that GetBuild only raises, so each test has to start it from zero.
  buildNumber = 0;
  GetBuild("$Rev: 5502 $");
  // The largest revision stands between two smaller ones, so keeping the first or the last would
  // fail.
  GetBuild(kEntryRevision);
  GetBuild("$Rev: 5389 $");
  EXPECT_EQ(buildNumber, 6137);
  for (const char* odd : {"no colon", "$Rev: $", "$Rev:", "$Rev: x $", "$Rev: 99999"}) GetBuild(odd);
  EXPECT_EQ(buildNumber, 9999);  // "$Rev: 99999" loses its last character like the closing "$"
}

TEST(GetBuild, AllRevisionsGive6137) {
  buildNumber = 0;
  GetBuild(kEntryRevision);
  for (auto revision : kOtherRevisions) GetBuild(revision);
  EXPECT_EQ(buildNumber, 6137);
}

}  // namespace
}  // namespace pellaquin
