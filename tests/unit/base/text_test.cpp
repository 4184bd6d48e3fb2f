#include "base/text.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(TrimSpace, AsciiUnicodeAndInvalidBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0 a b \xe2\x80\x8a\xe3\x80\x80", "a b"},
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},          // broken sequences are kept
      {"\xe0\xc2\xa0", "\xe0"},            // a stray lead byte before a no-break space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimSpace(in), out) << in;
}

TEST(AsciiCase, LowerAndFold) {
  EXPECT_EQ(AsciiLower("MinVersion TLS1.2 \xc3\x84"), "minversion tls1.2 \xc3\x84");
  EXPECT_TRUE(EqualFold("Client-AUTH", "client-auth"));
  EXPECT_FALSE(EqualFold("port", "ports"));
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace pellaquin
