/*
 * Signs requests with freshly generated keys and checks the results from the receiver's side: the
 * parts are decoded from base64url, read as JSON, and their signatures verified or MACs recomputed
 * by OpenSSL directly. The expected values are thus built without the signing code under test.
 * Keys are random on each run, so the checks compare properties and recomputed digests rather than
 * fixed signatures. The last test takes a key through PEM and back.
 */
#include "acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>

#include "base/base64url.h"
#include "tls/digest.h"

namespace pellaquin {
namespace {

using Json = nlohmann::json;

std::string decoded(const Json& value) { return DecodeBase64Url(value.get<std::string>()).value(); }

// Verifies a JWS signature with the library, as a CA would: ES256 as raw r and s, RS256 as PKCS #1.
bool verifies(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  // An RSA signature goes to the library as it is; an EC one is replaced below, because OpenSSL
  // expects it as a DER sequence of two integers.
  std::string der = signature;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // For P-256, r and s take 32 bytes each. Another length is refused before the two fixed-size
    // reads below.
    if (signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr));
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free
    // below. The DER size varies with the leading bits of r and s, so the returned size must be
    // used.
    const int size = i2d_ECDSA_SIG(sig, &out);
    der.assign(reinterpret_cast<char*>(out), size);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Only 1 means success: a bad signature gives 0 and other failures may give a negative value,
  // which would count as true if converted to bool.
  const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(context);
  return good;
}

TEST(JwsSigner, SignsRequestsACaCanVerifyWithEachKeyType) {
  for (AcmeKeyType type : {AcmeKeyType::Ecdsa, AcmeKeyType::Rsa}) {
    auto key = GenerateKey(type);
    ASSERT_TRUE(key);
    // The signer takes the key over by move, so the copy for verifying has to be made first.
    EvpPkeyPtr verifyKey(EVP_PKEY_dup(key->get()));
    const JwsSigner signer(std::move(*key));
    for (const std::string kid : {"", "https://ca/acct/1"}) {
      auto body = signer.Sign("https://ca/new-order", "nonce-1", kid, R"({"a":1})");
      ASSERT_TRUE(body);
      const Json jws = Json::parse(*body);
      const Json header = Json::parse(decoded(jws["protected"]));
      EXPECT_EQ(header["alg"], type == AcmeKeyType::Rsa ? "RS256" : "ES256");
      EXPECT_EQ(header["nonce"], "nonce-1");
      EXPECT_EQ(header["url"], "https://ca/new-order");
      // A new account names its key; later requests their account, never both.
      EXPECT_EQ(header.contains("jwk"), kid.empty());
      EXPECT_EQ(header.contains("kid"), !kid.empty());
      EXPECT_EQ(decoded(jws["payload"]), R"({"a":1})");
      // The signature covers the two encoded parts joined by a dot, not their decoded content.
      const std::string input = jws["protected"].get<std::string>() + '.' + jws["payload"].get<std::string>();
      EXPECT_TRUE(verifies(verifyKey.get(), input, decoded(jws["signature"])));
      // One byte more in the input must break the signature; this also shows that the helper does
      // not accept everything.
      EXPECT_FALSE(verifies(verifyKey.get(), input + "x", decoded(jws["signature"])));
    }
  }
}

TEST(JwsSigner, ThumbprintIsTheDigestOfTheSortedMembers) {
  auto key = GenerateKey(AcmeKeyType::Ecdsa);
  ASSERT_TRUE(key);
  const JwsSigner signer(std::move(*key));
  const Json& jwk = signer.Jwk();
  // RFC 7638: the required members in lexical order, without white space.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() + R"(","y":")" +
                                jwk["y"].get<std::string>() + "\"}";
  EXPECT_EQ(signer.Thumbprint(), EncodeBase64Url(Sha256(canonical)));
  // A coordinate keeps its full 32 bytes even when it starts with zeros; a shortened one would
  // change the thumbprint.
  EXPECT_EQ(decoded(jwk["x"]).size(), 32u);
}

TEST(ExternalAccountBinding, MacsTheAccountKeyUnderTheKeyIdentifier) {
  const Json jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "BB"}};
  auto binding = ExternalAccountBinding("kid-1", "mac-key", jwk, "https://ca/new-account");
  ASSERT_TRUE(binding);
  const Json header = Json::parse(decoded((*binding)["protected"]));
  // The whole object is compared, so an extra member such as a nonce would fail here.
  EXPECT_EQ(header, (Json{{"alg", "HS256"}, {"kid", "kid-1"}, {"url", "https://ca/new-account"}}));
  EXPECT_EQ(Json::parse(decoded((*binding)["payload"])), jwk);
  const std::string input = (*binding)["protected"].get<std::string>() + '.' + (*binding)["payload"].get<std::string>();
  unsigned char mac[32];
  unsigned int size = 0;
  // The MAC key goes in as its 7 raw bytes: the function under test takes it already decoded.
  HMAC(EVP_sha256(), "mac-key", 7, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  EXPECT_EQ(decoded((*binding)["signature"]), std::string(reinterpret_cast<char*>(mac), size));
}

TEST(PrivateKeyPem, RoundTrips) {
  auto key = GenerateKey(AcmeKeyType::Ecdsa);
  ASSERT_TRUE(key);
  auto pem = PrivateKeyPem(key->get());
  ASSERT_TRUE(pem);
  auto read = ReadPrivateKey(*pem);
  ASSERT_TRUE(read);
  // EVP_PKEY_eq returns 0 or a negative number for keys that differ or cannot be compared, hence
  // the comparison with 1.
  EXPECT_EQ(EVP_PKEY_eq(key->get(), read->get()), 1);
  EXPECT_FALSE(ReadPrivateKey("not a key"));
}

}  // namespace
}  // namespace pellaquin
