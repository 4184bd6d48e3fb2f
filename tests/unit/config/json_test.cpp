#include <gtest/gtest.h>

#include "config/json_read.h"
#include "config/json_write.h"

namespace pellaquin {
namespace {

TEST(DecodeJson, KeysExactThenFoldedUnknownIgnored) {
  Config c;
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
  EXPECT_EQ(t.Name(), "<:444 -> b:0>");
}

TEST(DecodeJson, NullIsAbsentAndEmptyListsStayApart) {
  Config c;
  ASSERT_FALSE(DecodeJson(R"({"user":null,"tunnels":[{"listen":{"certs":[],"ca":null}}]})", c));
  EXPECT_EQ(c.User, "");
  const TCPListen& l = c.Tunnels->front().Listen;
  ASSERT_TRUE(l.Certs);
  EXPECT_TRUE(l.Certs->empty());
  EXPECT_FALSE(l.CACerts);

  Config empty;
  EXPECT_FALSE(DecodeJson("null", empty));
  EXPECT_FALSE(DecodeJson(" {} \n", empty));
  EXPECT_FALSE(empty.Tunnels);
}

TEST(DecodeJson, RejectsBadInput) {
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
    EXPECT_EQ(err.Message().find("[json.exception"), std::string::npos) << err.Message();
  }
}

TEST(DecodeJson, Int64Limits) {
  Config c;
  ASSERT_FALSE(DecodeJson(R"({"tunnels":[{"listen":{"port":9223372036854775807},
      "connect":{"port":-9223372036854775808}}]})", c));
  EXPECT_EQ(c.Tunnels->front().Listen.Port, INT64_MAX);
  EXPECT_EQ(c.Tunnels->front().Connect.Port, INT64_MIN);
}

TEST(DecodeJson, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Config c;
  EXPECT_TRUE(DecodeJson(deep, c));
  EXPECT_FALSE(DecodeJson(R"({"x":)" + deep + "}", c));  // unknown keys are skipped, however deep
}

TEST(EncodeJson, RecordOrderEscapesAndLists) {
  Config c;
  c.User = "a<b>&c";
  Tunnel t;
  t.Listen.Certs = std::vector<CertKeyPair>{};
  c.Tunnels = std::vector<Tunnel>{t};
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

TEST(EncodesAsIs, OnlyValidUtf8) {
  EXPECT_TRUE(EncodesAsIs(""));
  EXPECT_TRUE(EncodesAsIs("plain <&> \"quoted\""));
  EXPECT_TRUE(EncodesAsIs("caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x94\x91"));
  EXPECT_FALSE(EncodesAsIs("\xff\xfe"));
  EXPECT_FALSE(EncodesAsIs("caf\xc3"));          // cut short
  EXPECT_FALSE(EncodesAsIs("\xc0\xaf"));        // overlong
  EXPECT_FALSE(EncodesAsIs("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace pellaquin
