/*
 * Builds configurations in memory and checks which problem FindSettingsProblem reports for the
 * ACME object and for the certificate entries that rely on it, then the typed values that
 * AcmeKeysOf and ParseTunnel derive. The two helpers give a valid starting point, so a reported
 * problem comes from the fields a case changes. A setting is written as a pair: the value, and the
 * raw JSON text when that value had the wrong type.
 */
#include "config/acme_settings.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "config/settings_check.h"
#include "config/tunnel_keys.h"

namespace pellaquin {
namespace {

// Sets just the directory and the storage; the first case of the table, which changes nothing,
// shows that these two are enough.
AcmeSettings validAcme() {
  AcmeSettings acme;
  acme.Directory = {"https://ca.example/dir", ""};
  acme.Storage = {"acme", ""};
  return acme;
}

Tunnel acmeTunnel(std::vector<std::string> names) {
  Tunnel tunnel;
  tunnel.Listen.Addr = tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Listen.Port = 1;
  tunnel.Connect.Port = 2;
  CertKeyPair entry;
  entry.Acme = {std::move(names), ""};
  tunnel.Listen.Certs = std::vector<CertKeyPair>{entry};
  return tunnel;
}

TEST(FindAcmeProblem, ChecksEachKeyOfTheObject) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(AcmeSettings&);
    const char* error;  // null: no problem
  };
  const Case cases[] = {
      {[](AcmeSettings&) {}, nullptr},
      {[](AcmeSettings& a) { a.Directory = {}; }, "directory: is required"},
      {[](AcmeSettings& a) { a.Directory = {"http://ca.example/dir", ""}; }, R"(directory: "http://ca.example/dir" is not an https:// URL)"},
      {[](AcmeSettings& a) { a.Directory = {std::nullopt, "7"}; }, "directory: 7 is not an https:// URL"},
      {[](AcmeSettings& a) { a.Storage = {" ", ""}; }, R"(storage: " " is not a directory name)"},
      {[](AcmeSettings& a) { a.Email = {"ops", ""}; }, R"(email: "ops" is not an e-mail address)"},
      {[](AcmeSettings& a) { a.Email = {"ops@example.com", ""}; }, nullptr},
      {[](AcmeSettings& a) { a.Email = {"", ""}; }, nullptr},
      {[](AcmeSettings& a) { a.CA = {"", ""}; }, R"(ca: "" is not a file name)"},
      {[](AcmeSettings& a) { a.KeyType = {"rsa", ""}; }, nullptr},
      {[](AcmeSettings& a) { a.KeyType = {"ed25519", ""}; }, R"(key-type: "ed25519" is not "ecdsa" or "rsa")"},
      // Empty binding keys are no binding, as a template leaves them.
      {[](AcmeSettings& a) { a.EabKid = {"", ""}, a.EabHmacKey = {"", ""}; }, nullptr},
      {[](AcmeSettings& a) { a.EabKid = {"kid-1", ""}; }, "eab-kid, eab-hmac-key: an external account binding needs both"},
      {[](AcmeSettings& a) { a.EabKid = {"kid-1", ""}, a.EabHmacKey = {"not base64!", ""}; },
       "eab-hmac-key: the key is not base64url"},
      {[](AcmeSettings& a) { a.EabKid = {"kid-1", ""}, a.EabHmacKey = {"zWQRGT8nMARRrMLWPob6mVOJOZf9GcaJXavgpmfO4sB", ""}; },
       nullptr},
  };
  // Every case starts from a fresh Config and a fresh valid object, so no change carries over to
  // the next one.
  for (const Case& c : cases) {
    Config config;
    AcmeSettings acme = validAcme();
    c.change(acme);
    config.Acme = {acme, ""};
    const auto problem = FindSettingsProblem(config);
    if (!c.error) {
      EXPECT_FALSE(problem) << problem->Err.Message();
      continue;
    }
    // Leaves the test when there is no problem, since the lines below dereference it.
    ASSERT_TRUE(problem) << c.error;
    EXPECT_EQ(problem->Text(), "ACME settings is invalid.");
    EXPECT_EQ(problem->Err.Message(), c.error);
  }
  // A value that is no object at all arrives with no settings and its raw text, which the message
  // then quotes.
  Config notAnObject;
  notAnObject.Acme = {std::nullopt, "[]"};
  EXPECT_EQ(FindSettingsProblem(notAnObject)->Err.Message(), "acme: [] is not an object");
}

TEST(FindAcmeProblem, AnEntryNeedsTheObjectAndHostNames) {
  Config config;
  // The entry itself is valid; the problem is that config.Acme has not been set yet.
  config.Tunnels = {acmeTunnel({"www.example.com"})};
  auto problem = FindSettingsProblem(config);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Text(), "Tunnel <127.0.0.1:1 -> 127.0.0.1:2> listen settings is invalid.");
  EXPECT_EQ(problem->Err.Message(), R"(certs: an "acme" entry needs the top-level "acme" object)");

  // This object stays in place for the rest of the test, which replaces just the tunnels.
  config.Acme = {validAcme(), ""};
  EXPECT_FALSE(FindSettingsProblem(config));
  struct Case {
    std::vector<std::string> names;
    const char* error;
  };
  // The names must be complete host names: a wildcard is refused, and so is "a..b" with its empty
  // label.
  for (const Case& c : {Case{{}, "acme: [] is not a list of host names"},
                        Case{{"*.example.com"}, R"(acme: "*.example.com" is not a host name)"},
                        Case{{"a..b"}, R"(acme: "a..b" is not a host name)"}}) {
    config.Tunnels = {acmeTunnel(c.names)};
    problem = FindSettingsProblem(config);
    ASSERT_TRUE(problem) << c.error;
    EXPECT_EQ(problem->Err.Message(), c.error);
  }
  // An entry gets its certificate either through ACME or from files, so adding a file name to
  // valid ACME names is an error.
  Tunnel withFile = acmeTunnel({"a.example"});
  withFile.Listen.Certs->front().CertFile = "a.pem";
  config.Tunnels = {withFile};
  EXPECT_EQ(FindSettingsProblem(config)->Err.Message(), R"(acme: an entry with "acme" has no "cert" or "key")");
  // The listening side stays valid, so the problem can come only from the copy on the connecting
  // side, and the text says "connect".
  Tunnel onConnect = acmeTunnel({"a.example"});
  onConnect.Connect.Certs = onConnect.Listen.Certs;
  config.Tunnels = {onConnect};
  problem = FindSettingsProblem(config);
  EXPECT_EQ(problem->Text(), "Tunnel <127.0.0.1:1 -> 127.0.0.1:2> connect settings is invalid.");
}

TEST(AcmeKeysOf, TypesTheObjectAndEachEntrysNames) {
  Config config;
  AcmeSettings acme = validAcme();
  // The spaces around the identifier are trimmed, so " kid " comes back as "kid".
  acme.EabKid = {" kid ", ""};
  // Encoded here and expected back decoded: EabKey holds the raw bytes, not the base64url text.
  acme.EabHmacKey = {EncodeBase64Url("secret"), ""};
  acme.KeyType = {"rsa", ""};
  config.Acme = {acme, ""};
  const auto keys = AcmeKeysOf(config);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->EabKid, "kid");
  EXPECT_EQ(keys->EabKey, "secret");
  EXPECT_EQ(keys->KeyType, AcmeKeyType::Rsa);
  EXPECT_FALSE(AcmeKeysOf(Config{}));

  // Names are lower-cased and then repeats dropped, keeping the first position: the first and
  // third become the same name, so three names leave two.
  Tunnel tunnel = acmeTunnel({"WWW.Example.com", "example.com", "www.example.com"});
  const auto parsed = ParseTunnel(tunnel);
  ASSERT_TRUE(parsed);
  // The ACME entry alone turns TLS on for the listener; no certificate file is named.
  EXPECT_TRUE(parsed->Listen.Tls);
  // The outer list has one element for the tunnel's single entry, and the inner list holds that
  // entry's names.
  EXPECT_EQ(parsed->Listen.AcmeNames, (std::vector<std::vector<std::string>>{{"www.example.com", "example.com"}}));
}

}  // namespace
}  // namespace pellaquin
