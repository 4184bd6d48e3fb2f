#include <gtest/gtest.h>

#include "tls/pem.h"

namespace pellaquin {
namespace {

TEST(DecodePem, FindsBlocksInOrderWithHeadersAndRest) {
  std::string_view text =
      "junk before\n"
      "-----BEGIN RSA PRIVATE KEY-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "DEK-Info:  AES-128-CBC,00FF \r\n"
      "\r\n"
      "aGVs\r\n"
      "bG8=\r\n"
      "-----END RSA PRIVATE KEY-----  \r\n"
      "-----BEGIN CERTIFICATE-----\n"
      "-----END CERTIFICATE-----\n"
      "tail";
  auto first = DecodePem(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "RSA PRIVATE KEY");
  EXPECT_EQ(first->Bytes, "hello");
  ASSERT_EQ(first->Headers.size(), 2u);
  EXPECT_EQ(first->Headers.at("DEK-Info"), "AES-128-CBC,00FF");
  EXPECT_EQ(first->Headers.at("Proc-Type"), "4,ENCRYPTED");

  auto second = DecodePem(text);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, "CERTIFICATE");
  EXPECT_EQ(second->Bytes, "");
  EXPECT_TRUE(second->Headers.empty());
  EXPECT_EQ(text, "tail");

  EXPECT_FALSE(DecodePem(text));
  EXPECT_EQ(text, "tail");
}

TEST(DecodePem, SkipsMalformedBlocks) {
  const struct {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"no dashes after the type", "-----BEGIN A\nYQ==\n-----END A-----\n"},
      {"other type at the end", "-----BEGIN A-----\nYQ==\n-----END B-----\n"},
      {"text after the END line", "-----BEGIN A-----\nYQ==\n-----END A----- x\n"},
      {"no END line", "-----BEGIN A-----\nYQ==\n"},
      {"bad base64 character", "-----BEGIN A-----\nY*==\n-----END A-----\n"},
      {"missing padding", "-----BEGIN A-----\nYQ\n-----END A-----\n"},
      {"data after padding", "-----BEGIN A-----\nYQ==YQ==\n-----END A-----\n"},
      {"BEGIN not at a line start", "x-----BEGIN A-----\nYQ==\n-----END A-----\n"},
  };
  for (const auto& c : cases) {
    std::string_view text = c.text;
    EXPECT_FALSE(DecodePem(text)) << c.name;
    EXPECT_EQ(text, c.text) << c.name;

    // A good block after the bad one is still found.
    const std::string both = std::string(c.text) + "-----BEGIN GOOD-----\nYWI=\n-----END GOOD-----\n";
    std::string_view rest = both;
    auto block = DecodePem(rest);
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->Type, "GOOD") << c.name;
    EXPECT_EQ(block->Bytes, "ab") << c.name;
  }
}

// Every failed BEGIN line restarts the search; with an END line searched
// again from each one, these texts would take hours instead of milliseconds.
TEST(DecodePem, ManyBeginLinesBeforeOneEndStayLinear) {
  std::string begins;
  for (int i = 0; i < 200000; ++i) begins += "-----BEGIN A-----\n";
  const std::string blanks(1 << 20, ' ');
  for (const std::string& text : {begins, begins + "-----END B-----\n", begins + "-----END A-----" + blanks + "x"}) {
    std::string_view rest = text;
    EXPECT_FALSE(DecodePem(rest));
  }
  std::string valid = begins + "-----BEGIN A-----\n-----END A-----\n";
  std::string_view rest = valid;
  EXPECT_TRUE(DecodePem(rest));
}

}  // namespace
}  // namespace pellaquin
