#include "tls/custom_settings.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(ApplyCustom, NothingToApply) {
  for (const char* text : {"", ";;;", "   ", "no colon here", "a;b;"}) {
    TlsSettings s;
    EXPECT_FALSE(applyCustom(text, s)) << text;
    EXPECT_FALSE(s.MinVersion || s.MaxVersion || s.NextProtos || s.CipherSuites || s.CurvePreferences) << text;
  }
}

TEST(ApplyCustom, AppliesEntries) {
  TlsSettings s;
  ASSERT_FALSE(applyCustom(" MinVersion : TLS1.2 ;maxversion:tls1.3;nextprotos: h2, imap ,;"
                           "ciphersuites:rsa-aes_128_cbc_sha, RSA-AES_128_CBC_SHA;curvepreferences:P521,x25519;"
                           "sessionticketsdisabled: true ;dynamicrecordsizingdisabled:false",
                           s));
  EXPECT_EQ(s.MinVersion, 0x0303);
  EXPECT_EQ(s.MaxVersion, 0x0304);
  EXPECT_EQ(s.NextProtos, (std::vector<std::string>{"h2", "imap", ""}));
  EXPECT_EQ(s.CipherSuites, (std::vector<std::uint16_t>{0x002F, 0x002F}));
  EXPECT_EQ(s.CurvePreferences, (std::vector<std::uint16_t>{25, 29}));
  EXPECT_TRUE(s.SessionTicketsDisabled);
  EXPECT_FALSE(s.DynamicRecordSizingDisabled);
}

TEST(ApplyCustom, LaterEntriesReplace) {
  TlsSettings s;
  ASSERT_FALSE(applyCustom("nextprotos:a:b;nextprotos:c", s));
  EXPECT_EQ(s.NextProtos, std::vector<std::string>{"c"});
  ASSERT_FALSE(applyCustom("nextprotos:a:b", s));
  EXPECT_EQ(s.NextProtos, std::vector<std::string>{"a:b"});
}

TEST(ApplyCustom, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"maxversion: tls1", "Invalid custom setting: \"maxVersion: tls1\""},
      {"maxversion:TLS1.4", "Invalid custom setting: \"maxVersion: TLS1.4\""},
      {"minversion:tls1.2x", "Invalid custom setting: \"minVersion: tls1.2x\""},
      {"ciphersuites:ECDHE_RSA-AES_128_GCM_SHA256, rsa-FOO", "Invalid custom setting: \"cipherSuites: rsa-foo\""},
      {"ciphersuites:", "Invalid custom setting: \"cipherSuites: \""},
      {"curvepreferences:X25519, P-256", "Invalid custom setting: \"CurvePreferences: P-256\""},
      {"sessionticketsdisabled:TRUE", "Invalid custom setting: \"SessionTicketsDisabled: TRUE\""},
      {"dynamicrecordsizingdisabled:1", "Invalid custom setting: \"DynamicRecordSizingDisabled: 1\""},
      {"Foo:bar", "Unknown custom setting: \"foo\""},
      {":x", "Unknown custom setting: \"\""},
  };
  for (const auto& [text, message] : cases) {
    TlsSettings s;
    EXPECT_EQ(applyCustom(text, s).Message(), message) << text;
  }
}

TEST(ApplyCustom, StopsAtTheFirstBadEntry) {
  TlsSettings s;
  const Error err = applyCustom("ciphersuites:rsa-aes_256_cbc_sha;maxversion:tls1.9;minversion:tls1.3", s);
  EXPECT_EQ(err.Message(), "Invalid custom setting: \"maxVersion: tls1.9\"");
  EXPECT_EQ(s.CipherSuites, std::vector<std::uint16_t>{0x0035});
  EXPECT_FALSE(s.MinVersion);
}

TEST(ApplyCustom, UnicodeWhiteSpaceIsTrimmed) {
  TlsSettings s;
  ASSERT_FALSE(applyCustom("\xc2\xa0minversion\xe2\x80\x83:\xe3\x80\x80tls1.3\xc2\xa0", s));
  EXPECT_EQ(s.MinVersion, 0x0304);
}

TEST(CipherSuiteNames, TwentyTwoLowerCaseNames) {
  EXPECT_EQ(cipherSuiteNames.size(), 22u);
  for (const auto& [name, number] : cipherSuiteNames) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    EXPECT_NE(number, 0) << name;
  }
  EXPECT_EQ(cipherSuiteNames.at("ecdhe_ecdsa-chacha20_poly1305_sha256"), 0xCCA9);
}

}  // namespace
}  // namespace pellaquin
