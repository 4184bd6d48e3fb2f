#include "tls/cert_material.h"

#include <gtest/gtest.h>

#include "../support/stdin_from.h"
#include "../support/temp_pki.h"
#include "config/config_file.h"
#include "config/records.h"

namespace pellaquin {
namespace {

TEST(ResolveConfigName, JoinsRelativeNamesToTheConfigurationsDirectory) {
  const struct {
    const char* config;
    const char* name;
    const char* want;
  } cases[] = {
      {"/etc/pellaquin/config.json", "certs/server.pem", "/etc/pellaquin/certs/server.pem"},
      {"/etc/pellaquin/config.json", "../keys/server.key", "/etc/keys/server.key"},
      {"/etc/pellaquin/config.json", " \tcerts//./a.pem \n", "/etc/pellaquin/certs/a.pem"},
      {"/etc/pellaquin/config.json", "/abs//x/../y.pem", "/abs//x/../y.pem"},  // absolute: as written
      {"/etc/pellaquin/config.json", "  ", ""},
      {"config.json", "server.pem", "server.pem"},
      {"config.json", "./a/../server.pem", "server.pem"},
      {"conf/../x/config.json", "../a.pem", "a.pem"},
      {"../config.json", "a.pem", "../a.pem"},
      {"/config.json", "../a.pem", "/a.pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveConfigName(c.config, c.name), c.want) << c.config << " " << c.name;
}

TEST(LoadFiles, StoresTextsResolvedNamesAndTheTypedPassphrase) {
  const testing_support::TempPki pki(R"(
    openssl ecparam -name prime256v1 -genkey -noout -out server.key
    openssl req -x509 -key server.key -out server.pem -subj /CN=s -days 2
    openssl pkcs8 -topk8 -in server.key -passout pass:typed -out enc.key
  )");
  Tunnel tunnel;
  tunnel.Listen.Certs = {{" server.pem ", "enc.key", "", "", "not it"}};
  tunnel.Listen.CACerts = {{"  server.pem"}};
  tunnel.Listen.CADatas = {{{"stale.pem", "stale"}}};
  tunnel.Connect.Certs = {{"absent.pem", "absent.key", "", "", ""}};  // no TLS: left alone
  tunnel.Connect.CADatas = {{{"kept.pem", "kept"}}};
  Config config;
  config.Tunnels = {{tunnel}};
  {
    // A PKCS #8 key, whose wrong pass phrase always leads to a prompt (a legacy
    // one may by chance decrypt to valid padding and fail without one).
    testing_support::StdinFrom in(testing_support::PipeWith(" typed \n"));
    loadFiles(config, pki.Path("config.json"));
  }
  const Tunnel& loaded = config.Tunnels->front();
  const CertKeyPair& pair = loaded.Listen.Certs->front();
  EXPECT_EQ(pair.CertFile, pki.Path("server.pem"));
  EXPECT_EQ(pair.CertPem, pki.File("server.pem"));
  EXPECT_EQ(pair.KeyFile, pki.Path("enc.key"));
  EXPECT_EQ(pair.KeyPem, pki.File("enc.key"));
  EXPECT_EQ(pair.Passphrase, "typed");
  EXPECT_EQ(*loaded.Listen.CACerts, std::vector<std::string>{pki.Path("server.pem")});
  ASSERT_EQ(loaded.Listen.CADatas->size(), 1u);
  EXPECT_EQ(loaded.Listen.CADatas->front().CertFile, pki.Path("server.pem"));
  EXPECT_EQ(loaded.Listen.CADatas->front().CertPem, pki.File("server.pem"));
  EXPECT_EQ(loaded.Connect.Certs->front().CertFile, "absent.pem");
  EXPECT_EQ(loaded.Connect.CADatas->front().CertFile, "kept.pem");
}

}  // namespace
}  // namespace pellaquin
