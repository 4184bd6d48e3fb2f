#include <gtest/gtest.h>

#include "base/text.h"

namespace pellaquin {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEndsOnly) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b\tc \r\n", "a b\tc"},
      {"\u00a0\u0085x\u3000\u2028", "x"},
      {"\u2000\u200a in \u202f\u205f\u1680", "in"},
      {"x\u00a0y", "x\u00a0y"},
      {"\xc2 x \xc2", "\xc2 x \xc2"},  // a lone lead byte is no space
      {"\u200b x", "\u200b x"},        // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellaquin
