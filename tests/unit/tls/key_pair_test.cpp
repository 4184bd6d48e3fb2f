#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "../support/temp_pki.h"
#include "tls/key_decrypt.h"
#include "tls/key_pair.h"

namespace pellaquin {
namespace {

constexpr const char* kPass = "right pass";

// Keys and certificates made once by the openssl command.
class X509KeyPairTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string pass = kPass;
    pki_ = new testing_support::TempPki(R"(
      req() { openssl req -x509 -key "$1" -out "$2" -subj "/CN=$2" -days 2; }
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key
      openssl rsa -in rsa8.key -traditional -out rsa1.key
      req rsa8.key rsa.crt
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key
      openssl ecparam -name prime256v1 -genkey -out ec_params_first.key
      openssl ec -in ec_params_first.key -out ec1.key
      openssl pkey -in ec1.key -out ec8.key
      req ec1.key ec.crt
      openssl genpkey -algorithm ed25519 -out ed.key
      req ed.key ed.crt
      for c in des3 aes128 aes192 aes256; do
        openssl rsa -in rsa8.key -traditional -$c -passout "pass:)" + pass + R"(" -out rsa_$c.key
      done
      openssl rsa -in rsa8.key -traditional -des -passout "pass:)" + pass + R"(" -out rsa_des.key \
          -provider legacy -provider default
      openssl ec -in ec1.key -aes128 -passout "pass:)" + pass + R"(" -out ec_aes128.key
      openssl pkcs8 -topk8 -in ec1.key -passout "pass:)" + pass + R"(" -out ec_pkcs8_enc.key
      openssl req -new -key rsa8.key -subj /CN=leaf -out leaf.csr
      openssl x509 -req -in leaf.csr -CA ec.crt -CAkey ec1.key -set_serial 7 -days 2 -out leaf_only.crt
      cat leaf_only.crt ec.crt > chain.crt
    )");
  }

  static void TearDownTestSuite() { delete pki_; }

  static std::string file(const std::string& name) { return pki_->File(name); }

  static inline testing_support::TempPki* pki_ = nullptr;
};

TEST_F(X509KeyPairTest, LoadsEveryKeyTypeAndForm) {
  const struct {
    const char* cert;
    const char* key;
    const char* type;
  } cases[] = {
      {"rsa.crt", "rsa8.key", "RSA"},         {"rsa.crt", "rsa1.key", "RSA"},
      {"ec.crt", "ec1.key", "EC"},            {"ec.crt", "ec8.key", "EC"},
      {"ed.crt", "ed.key", "ED25519"},        {"rsa.crt", "rsa_des.key", "RSA"},
      {"rsa.crt", "rsa_des3.key", "RSA"},     {"rsa.crt", "rsa_aes128.key", "RSA"},
      {"rsa.crt", "rsa_aes192.key", "RSA"},   {"rsa.crt", "rsa_aes256.key", "RSA"},
      {"ec.crt", "ec_aes128.key", "EC"},      {"ec.crt", "ec_pkcs8_enc.key", "EC"},
  };
  for (const auto& c : cases) {
    auto cert = X509KeyPair(file(c.cert), file(c.key), kPass);
    ASSERT_TRUE(cert) << c.key << ": " << cert.error().Message();
    ASSERT_EQ(cert->Chain.size(), 1u) << c.key;
    EXPECT_TRUE(EVP_PKEY_is_a(cert->Key.get(), c.type)) << c.key;
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert->Chain[0].get()), cert->Key.get()), 1) << c.key;
  }
}

// A wrong pass phrase shows as bad padding, except by chance (about one time
// in 256 for a given phrase) when the padding comes out valid and the bytes
// then fail to parse. With two wrong phrases, at least one hits bad padding.
TEST_F(X509KeyPairTest, WrongPassphraseIsIncorrectPassword) {
  const char* keys[] = {"rsa_des.key", "rsa_des3.key", "rsa_aes128.key", "rsa_aes192.key", "rsa_aes256.key",
                        "ec_aes128.key", "ec_pkcs8_enc.key"};
  for (const char* key : keys) {
    const std::string cert = std::string(key).starts_with("ec") ? file("ec.crt") : file("rsa.crt");
    int incorrect = 0;
    for (const char* wrong : {"", "wrong secret"}) {
      auto result = X509KeyPair(cert, file(key), wrong);
      ASSERT_FALSE(result) << key;
      EXPECT_EQ(result.error().Message().find("secret"), std::string::npos) << key;
      incorrect += IsIncorrectPassword(result.error());
    }
    EXPECT_GE(incorrect, 1) << key;
  }
}

TEST_F(X509KeyPairTest, RejectsFaultyMaterialWithoutAskingForAPassphrase) {
  const std::string bogusDek =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: %s\n\nAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "-----END RSA PRIVATE KEY-----\n";
  const auto withDek = [&](const std::string& dek) {
    std::string text = bogusDek;
    return text.replace(text.find("%s"), 2, dek);
  };
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    const char* error;
  } cases[] = {
      {"key of another certificate", file("rsa.crt"), file("other.key"), "tls: private key does not match public key"},
      {"encrypted key of another certificate", file("ec.crt"), file("rsa_aes128.key"),
       "tls: private key type does not match public key type"},
      {"EC parameters before the key", file("ec.crt"), file("ec_params_first.key"),
       "tls: the key text starts with a \"EC PARAMETERS\" block, not a private key"},
      {"no PEM data in the key", file("rsa.crt"), "not a key", "tls: no PEM data in the key text"},
      {"no PEM data in the certificate", "", file("rsa8.key"), "tls: no PEM data in the certificate text"},
      {"files switched", file("rsa8.key"), file("rsa.crt"),
       "tls: the certificate text holds a private key but no certificate; are the certificate and key files switched"},
      {"unknown cipher", file("rsa.crt"), withDek("BF-CBC,0011223344556677"),
       "x509: unknown encryption mode \"BF-CBC\" in DEK-Info header"},
      {"no IV", file("rsa.crt"), withDek("AES-128-CBC"), "x509: malformed DEK-Info header"},
      {"short IV", file("rsa.crt"), withDek("AES-128-CBC,0011"), "x509: incorrect IV size"},
      {"odd length", file("rsa.crt"), withDek("DES-EDE3-CBC,001122334455667"), "x509: malformed IV in DEK-Info header"},
      {"ragged data", file("rsa.crt"), withDek("AES-256-CBC,00112233445566778899AABBCCDDEEFF"),
       "x509: encrypted PEM data is not a multiple of the block size"},
  };
  for (const auto& c : cases) {
    auto result = X509KeyPair(c.cert, c.key, kPass);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.error) << c.name;
  }
}

TEST_F(X509KeyPairTest, ChainKeepsEveryCertificateInOrder) {
  auto cert = X509KeyPair(file("chain.crt"), file("rsa1.key"), "");
  ASSERT_TRUE(cert) << cert.error().Message();
  ASSERT_EQ(cert->Chain.size(), 2u);
  char name[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->Chain[0].get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "leaf");
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->Chain[1].get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "ec.crt");

  // Only the first block of the key text counts.
  EXPECT_TRUE(X509KeyPair(file("rsa.crt"), file("rsa1.key") + file("other.key"), ""));
  EXPECT_FALSE(X509KeyPair(file("rsa.crt"), file("other.key") + file("rsa1.key"), ""));
}

}  // namespace
}  // namespace pellaquin
