/*
 * Checks the reading of JSON text into a Config and the writing of it back. DecodeJson fills the
 * record it is given and returns an Error that tests true on failure, so ASSERT_FALSE means that
 * decoding worked. The encoding tests read EncodeJson's output back in, so both sides must agree
 * on absent lists, empty lists and settings kept as raw text. Other cases fix the limits: bad
 * input, what messages may reveal, the 64-bit range, nesting depth and valid UTF-8.
 */
#include <gtest/gtest.h>

#include "config/json_read.h"
#include "config/json_write.h"

namespace pellaquin {
namespace {

TEST(DecodeJson, KeysExactThenFoldedUnknownIgnored) {
  Config c;
  // "PORT" matches "port" by folding, while "ports" is another key and is ignored. The timeout of
  // -5 gets through because decoding checks the type of a number, not whether its value makes
  // sense.
  ASSERT_FALSE(DecodeJson(R"({"USER":"u","tunnels":[{"listen":{"Port":443,"ports":1,"PORT":444},
      "connect":{"address":"b","timeout":-5,"tls":true}}],"extra":{"x":[1,2]}})", c));
  EXPECT_EQ(c.User, "u");
  ASSERT_TRUE(c.Tunnels);
  ASSERT_EQ(c.Tunnels->size(), 1u);
  const Tunnel& t = c.Tunnels->front();
  EXPECT_EQ(t.Listen.Port, 444);  // later keys win, in document order
  EXPECT_EQ(t.Connect.Addr, "b");
  EXPECT_EQ(t.Connect.Timeout, -5);
  EXPECT_TRUE(t.Connect.ConnectTLS);
  // Keys that were not given show as their defaults: an empty listen address and a connect port of
  // 0.
  EXPECT_EQ(t.Name(), "<:444 -> b:0>");
}

TEST(DecodeJson, NullIsAbsentAndEmptyListsStayApart) {
  Config c;
  // A null leaves the field as if the key were missing, so "ca" stays unset, while [] gives
  // "certs" a list that is present and empty.
  ASSERT_FALSE(DecodeJson(R"({"user":null,"tunnels":[{"listen":{"certs":[],"ca":null}}]})", c));
  EXPECT_EQ(c.User, "");
  const TCPListen& l = c.Tunnels->front().Listen;
  ASSERT_TRUE(l.Certs);
  EXPECT_TRUE(l.Certs->empty());
  EXPECT_FALSE(l.CACerts);

  Config empty;
  // A document that is just null counts as an empty object, not as an error.
  EXPECT_FALSE(DecodeJson("null", empty));
  EXPECT_FALSE(DecodeJson(" {} \n", empty));
  EXPECT_FALSE(empty.Tunnels);
}

TEST(DecodeJson, RejectsBadInput) {
  // Integers must be written as integers: 1.0 and 1e3 are refused although their values are whole.
  // The two long numbers lie one step outside the int64 range at either end.
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "42",
      R"({"user":1})",
      R"({"tunnels":{}})",
      R"({"tunnels":[{"listen":{"port":"443"}}]})",
      R"({"tunnels":[{"listen":{"port":1.0}}]})",
      R"({"tunnels":[{"listen":{"port":1e3}}]})",
      R"({"tunnels":[{"listen":{"port":9223372036854775808}}]})",
      R"({"tunnels":[{"listen":{"port":-9223372036854775809}}]})",
      R"({"tunnels":[{"connect":{"tls":"true"}}]})",
      R"({"tunnels":[5]})",
      R"({"user":"a"} x)",
      R"({"user":"a",})",
      "\x00\xff\xfe garbage",
      "{\"user\":\"\xff\"}",
  };
  for (const char* text : cases) {
    Config c;
    const Error err = DecodeJson(text, c);
    EXPECT_TRUE(err) << "accepted: " << text;
    // The JSON library starts its exception texts with this prefix, which must not reach the user.
    EXPECT_EQ(err.Message().find("[json.exception"), std::string::npos) << err.Message();
  }
}

// Messages say where the text went wrong, never what it holds: the text
// last read may be a piece of a pass phrase, and so may a number written
// where text was wanted.
TEST(DecodeJson, ErrorsNeverQuoteTheText) {
  // Columns count from 1 and point at the byte where reading stopped. In the first case the
  // opening quote of the value is column 16, SECRET fills 17 to 22, the backslash is 23 and the x
  // that cannot follow it is 24.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"passphrase": "SECRET\x"})",
       "parse error at line 1, column 24: syntax error while parsing value - invalid string: forbidden "
       "character after backslash"},
      {R"({"user": "u", "passphrase": SECRET})",
       "parse error at line 1, column 29: syntax error while parsing value - invalid literal"},
      {"{SECRET: 1}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; expected "
       "string literal"},
      {"[\"SECRET\tx\"]",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: control character "
       "U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {R"({"user" "SECRET"})",
       "parse error at line 1, column 16: syntax error while parsing object separator - unexpected string "
       "literal; expected ':'"},
      {R"({"tunnels":[{"listen":{"certs":[{"passphrase":12345}]}}]})",
       "json: cannot unmarshal number into field tunnels.listen.certs.passphrase of type string"},
      {R"({"user": 9e999})", "number overflow"},
      // Where no text is wanted, the number is shown.
      {R"({"tunnels":[{"listen":{"port":1.5}}]})",
       "json: cannot unmarshal number 1.5 into field tunnels.listen.port of type int64"},
  };
  for (const auto& [text, message] : cases) {
    Config c;
    EXPECT_EQ(DecodeJson(text, c).Message(), message) << text;
  }
}

TEST(DecodeJson, Int64Limits) {
  Config c;
  // Both ends of the range must arrive exactly; a detour through floating point would round the
  // larger one.
  ASSERT_FALSE(DecodeJson(R"({"tunnels":[{"listen":{"port":9223372036854775807},
      "connect":{"port":-9223372036854775808}}]})", c));
  EXPECT_EQ(c.Tunnels->front().Listen.Port, INT64_MAX);
  EXPECT_EQ(c.Tunnels->front().Connect.Port, INT64_MIN);
}

TEST(DecodeJson, DeepNestingIsAnErrorNotACrash) {
  // A reader that called itself once per bracket could run out of stack at this depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Config c;
  EXPECT_TRUE(DecodeJson(deep, c));
  EXPECT_FALSE(DecodeJson(R"({"x":)" + deep + "}", c));  // unknown keys are skipped, however deep
}

TEST(EncodeJson, RecordOrderEscapesAndLists) {
  Config c;
  c.User = "a<b>&c";
  Tunnel t;
  // One list is set but empty and the other is left unset, so they must be written differently, as
  // [] and null, and still differ after being read back.
  t.Listen.Certs = std::vector<CertKeyPair>{};
  c.Tunnels = std::vector<Tunnel>{t};
  // The second argument is the indent: 1 gives one space per level, and the -1 used further down
  // puts everything on one line.
  const auto text = EncodeJson(c, 1);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n \"user\": \"a\\u003cb\\u003e\\u0026c\",\n \"group\": \"\",\n \"tunnels\": [\n  {\n"));
  EXPECT_NE(text->find("\"certs\": [],"), std::string::npos);
  EXPECT_NE(text->find("\"ca\": null,"), std::string::npos);
  EXPECT_EQ(text->back(), '}');

  Config back;
  ASSERT_FALSE(DecodeJson(*text, back));
  EXPECT_EQ(back.User, c.User);
  EXPECT_TRUE(back.Tunnels->front().Listen.Certs);
  EXPECT_FALSE(back.Tunnels->front().Listen.CACerts);
}

TEST(IntSetting, KeptAsGivenAndWrittenOnlyWhenSet) {
  Config c;
  // Unlike a port, a setting of this type accepts any JSON value. A number is stored as such, and
  // 0 counts as set; other values are kept as raw JSON text for later checks, so the string "5"
  // keeps its quotes. A null leaves the setting unset.
  ASSERT_FALSE(DecodeJson(R"({"tunnels":[{"listen":{"handshake-timeout":0,"IDLE-TIMEOUT":"5",
      "max-connections":null}},{"listen":{"max-connections":[1,{"a":2}]}}]})", c));
  const TCPListen& first = c.Tunnels->at(0).Listen;
  EXPECT_EQ(first.HandshakeTimeout, (IntSetting{0, ""}));
  EXPECT_EQ(first.IdleTimeout, (IntSetting{std::nullopt, "\"5\""}));
  EXPECT_FALSE(first.MaxConnections.IsSet());
  EXPECT_EQ(c.Tunnels->at(1).Listen.MaxConnections.Invalid, R"([1,{"a":2}])");

  const auto text = EncodeJson(c, -1);
  ASSERT_TRUE(text);
  // The raw text goes back as JSON, not as a string holding JSON, and under the lower-case key
  // even though it was read as "IDLE-TIMEOUT". "max-connections" is missing because null left it
  // unset.
  EXPECT_NE(text->find(R"("custom":"","handshake-timeout":0,"idle-timeout":"5"},"connect")"), std::string::npos);
  EXPECT_NE(text->find(R"("custom":"","max-connections":[1,{"a":2}]},"connect")"), std::string::npos);
  Config back;
  ASSERT_FALSE(DecodeJson(*text, back));
  EXPECT_EQ(back.Tunnels->at(0).Listen.IdleTimeout, first.IdleTimeout);
}

TEST(EncodesAsIs, OnlyValidUtf8) {
  EXPECT_TRUE(EncodesAsIs(""));
  EXPECT_TRUE(EncodesAsIs("plain <&> \"quoted\""));
  EXPECT_TRUE(EncodesAsIs("caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x94\x91"));
  EXPECT_FALSE(EncodesAsIs("\xff\xfe"));
  EXPECT_FALSE(EncodesAsIs("caf\xc3"));          // cut short
  // As plain arithmetic these two bytes would give 0x2F, a slash, which has a one-byte form; the
  // three bytes below would give U+D800. Neither is valid UTF-8.
  EXPECT_FALSE(EncodesAsIs("\xc0\xaf"));        // overlong
  EXPECT_FALSE(EncodesAsIs("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace pellaquin
