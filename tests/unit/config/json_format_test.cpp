#include "config/json_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace pellaquin {
namespace {

std::string span(const std::string& colour, const std::string& text) { return "\033[" + colour + "m" + text + "\033[0m"; }
std::string key(const std::string& part, const std::string& colour = "34") {
  return "\033[" + colour + "m" + part + "\033[31;1m: \033[0m";
}
std::string comma(bool present = true) { return span("31;1", present ? "," : "") + "\n"; }
std::string closing(const std::string& bracket) { return "\033[35;1m" + bracket + "\033[31;1m,\033[0m\n"; }

TEST(JsonFormat, EmptyInput) {
  EXPECT_EQ(ColorJSON("", "", 120), span("38;5;205", "") + span("31;1", "") + "\n\n");
  EXPECT_EQ(PlainJSON("", 120), "\n");
}

TEST(JsonFormat, ColouredDocumentByteForByte) {
  const std::string json =
      "{\n"
      "    \"user\": \"a \\u0026 \\u003cb\\u003e \\u0026amp; \\u0041\",\n"
      "    \"on\": true,\n"
      "    \"off\": null,\n"
      "    \"port\": 443,\n"
      "    \"certs\": [],\n"
      "    \"ca\": [\n"
      "        \"x\",\n"
      "        # not a comment here\n"
      "    ],\n"
      "    \"tunnels\": [\n"
      "        {\n"
      "            \"listen\": {}\n"
      "        }\n"
      "    ]\n"
      "}";
  const std::string expected =
      span("35;1", "{") + "\n" +
      key("    \"user\"", "1;33") + span("38;5;33", "\"a & <b> &amp; \\u0041\"") + comma() +
      key("    \"on\"", "1;33") + span("32", "true") + comma() +
      key("    \"off\"", "1;33") + span("38;5;209", "null") + comma() +
      key("    \"port\"", "1;33") + span("38;5;205", "443") + comma() +
      key("    \"certs\"", "1;33") + span("35;1", "[]") + comma() +
      key("    \"ca\"", "1;33") + span("35;1", "[") + "\n" +
      span("38;5;33", "        \"x\"") + comma() +
      span("38;5;205", "        # not a comment here") + comma(false) +  // ends array mode
      closing("    ]") +
      key("    \"tunnels\"", "1;33") + span("35;1", "[") + "\n" +
      span("35;1", "        {") + comma(false) +  // a list of records leaves array mode at once
      key("            \"listen\"", "1;33") + span("35;1", "{}") + comma(false) +
      span("35;1", "        }") + "\n" +
      span("35;1", "    ]") + "\n" +
      span("35;1", "}") + "\n" + "\n";
  EXPECT_EQ(ColorJSON(json, "1;33", 120), expected);
}

TEST(JsonFormat, PlainKeepsTheLinesAndShowsEscapesAsCharacters) {
  const std::string json = "{\n  // note\n  \"a\": \"\\u003c\\\"\\\\\",\n  \"b\": [\n    1\n  ],  \n  \"c\": {\n  }\n}";
  EXPECT_EQ(PlainJSON(json, 120), "{\n  // note\n  \"a\": \"<\\\"\\\\\",\n  \"b\": [\n    1\n  ],  \n  \"c\": {\n  }\n}\n");
  // Coloured, a "]," line with trailing blanks keeps all but its last byte in the bracket colour.
  EXPECT_EQ(ColorJSON("  ], ", "", 120), closing("  ],") + "\n");
}

TEST(JsonFormat, MultiLineStrings) {
  const std::string json = "    \"custom\": \"a\\nb\\nc\",";
  const std::string pad(15, ' ');
  EXPECT_EQ(PlainJSON(json, 120), "    \"custom\": \"a\n" + pad + "b\n" + pad + "c\",\n");
  EXPECT_EQ(ColorJSON(json, "", 120), key("    \"custom\"") + span("38;5;33", "\"a") + "\n" +
                                          span("38;5;33", pad + "b") + "\n" + span("38;5;33", pad + "c\"") +
                                          comma() + "\n");
  // In a list of strings the segments line up under the element's first byte; escapes are undone per segment.
  EXPECT_EQ(PlainJSON("\"k\": [\n      \"\\u003cx\\n\\u003e\"\n]", 120),
            "\"k\": [\n      \"<x\n       >\"\n]\n");
}

TEST(JsonFormat, WrapsLongStringsAtTheWidth) {
  const std::string keyPart = std::string(12, ' ') + "\"abcdef\"";  // key column 22
  const auto value = [](std::size_t n) { return "\"" + std::string(n - 2, 'v') + "\""; };
  const std::string v250 = value(250);
  const std::string pad(23, ' ');
  EXPECT_EQ(PlainJSON(keyPart + ": " + v250 + ",", 120),
            keyPart + ": " + v250.substr(0, 96) + " \n" + pad + v250.substr(96, 95) + " \n" + pad +
                v250.substr(191) + ",\n");
  EXPECT_EQ(ColorJSON(keyPart + ": " + v250, "", 120),
            key(keyPart) +
                span("38;5;33", v250.substr(0, 96) + " \n" + pad + v250.substr(96, 95) + " \n" + pad + v250.substr(191)) +
                comma(false) + "\n");

  const std::string v96 = value(96);
  EXPECT_EQ(PlainJSON(keyPart + ": " + v96, 120), keyPart + ": " + v96 + "\n");
  const std::string v97 = value(97);
  EXPECT_EQ(PlainJSON(keyPart + ": " + v97, 120), keyPart + ": " + v97.substr(0, 96) + " \n" + pad + "\"\n");
  // The width is measured once the escapes are undone: 94 "&" written as \u0026 fit on one line.
  const std::string amps = "\"" + [] { std::string s; for (int i = 0; i < 94; ++i) s += "\\u0026"; return s; }() + "\"";
  EXPECT_EQ(PlainJSON(keyPart + ": " + amps, 120), keyPart + ": \"" + std::string(94, '&') + "\"\n");
}

TEST(MultiLines, WorkedExamples) {
  EXPECT_EQ(multiLines("ab\ncd", 2, 20, ">>"), "ab\\n >>\n   cd");
  EXPECT_EQ(multiLines("ab\ncd", 2, 0, ">>"), "ab\ncd");
  // Key column 70 at width 120: first width 48, indent 60, next width 57.
  const std::string text(48 + 57 + 1, 'x');
  EXPECT_EQ(multiLines(text, 70, 120, ""),
            std::string(48, 'x') + " \n" + std::string(61, ' ') + std::string(57, 'x') + " \n" + std::string(61, ' ') + "x");
  // Every part yields a segment, an empty one too.
  EXPECT_EQ(multiLines("a\n", 0, 10, ""), "a\\n \n ");
}

TEST(MultiLines, OutOfRangeFallsBackToTheText) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::string text = "0123456789\nabcdefghij";
  const std::int64_t cases[][2] = {
      {19, 20},     // key column beyond width - 2
      {0, 3},       // next width 0
      {0, -5},      // negative width
      {-1, 120},    // negative key column
      {kMax, 120},  {kMin, 120}, {0, kMax}, {kMax, kMax}, {kMin, kMin},
      {0, (1 << 16) + 1},  // wider than any terminal
  };
  for (const auto& [column, width] : cases) {
    EXPECT_EQ(multiLines(text, column, width, "\\"), text) << column << " " << width;
  }
  // At the edges of the range it still wraps: first width 0, next width 1.
  EXPECT_EQ(multiLines("ab", 5, 7, ""), " \n    a \n    b");
}

}  // namespace
}  // namespace pellaquin
