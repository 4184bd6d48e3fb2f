/*
 * Pins the text that Format and Quote produce, including the markers that replace a missing,
 * surplus or mismatched argument, so a wrong call shows in its output.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(Format("a %s b %d c %v %v", {"x", 42, "y", -7}), "a x b 42 c y -7");
  EXPECT_EQ(Format("%c[0m", {27}), "\033[0m");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%+v", {"rec"}), "rec");
  EXPECT_EQ(Format("%q", {"yes"}), "\"yes\"");
}

TEST(Format, Mismatches) {
  EXPECT_EQ(Format("%d", {"x"}), "%!d(string=x)");
  EXPECT_EQ(Format("%s", {5}), "%!s(int=5)");
  EXPECT_EQ(Format("%s %s", {"a"}), "a %!s(MISSING)");
  EXPECT_EQ(Format("%s", {"a", "b", 3}), "a%!(EXTRA string=b, int=3)");
  EXPECT_EQ(Format("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Format("%z", {"a"}), "%!z(string=a)");
}

// Percent signs from an argument are copied and not read again as verbs.
TEST(Format, ArgumentsAreNeverFormats) { EXPECT_EQ(Format("<%s>", {"%d%s%%"}), "<%d%s%%>"); }

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

}  // namespace
}  // namespace pellaquin
