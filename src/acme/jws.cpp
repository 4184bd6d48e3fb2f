/*
 * Turns private keys into PEM and back, and wraps ACME payloads in signed JSON objects. A
 * JwsSigner owns its key and derives the JWK, the thumbprint and the algorithm name from it once,
 * at construction; Sign then signs the encoded header and payload, and flattened packs the three
 * parts together. ExternalAccountBinding takes the same path with an HMAC in place of the key's
 * signature. The header is serialized once for signing and again for output, so it must not change
 * in between.
 */
#include "acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>

#include "base/base64url.h"
#include "tls/digest.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, SslFree<BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, SslFree<EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, SslFree<ECDSA_SIG_free>>;

constexpr int kCoordinateBytes = 32;  // of a P-256 point, and of r and s

bool isEc(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// The number in big-endian bytes, padded on the left with zeros to `width`, or at its natural
// length when `width` is 0. An r of 31 bytes gains one zero byte at width 32, so both halves of a
// raw signature keep their fixed place.
std::string bytesOf(const BIGNUM* number, int width = 0) {
  std::string bytes(width ? width : BN_num_bytes(number), '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return bytes;
}

// OpenSSL allocates the number because `raw` starts as null, and it is freed here. A parameter
// that cannot be read gives an empty string. Without a width, the usual RSA exponent 65537 is the
// bytes 01 00 01 and becomes "AQAB".
std::string paramOf(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  const BnPtr number(raw);
  return EncodeBase64Url(bytesOf(number.get(), width));
}

// Members in the lexical order the thumbprint wants; nlohmann::json keeps keys sorted.
nlohmann::json jwkOf(EVP_PKEY* key) {
  if (isEc(key)) {
    return {{"crv", "P-256"},
            {"kty", "EC"},
            {"x", paramOf(key, OSSL_PKEY_PARAM_EC_PUB_X, kCoordinateBytes)},
            {"y", paramOf(key, OSSL_PKEY_PARAM_EC_PUB_Y, kCoordinateBytes)}};
  }
  return {{"e", paramOf(key, OSSL_PKEY_PARAM_RSA_E)}, {"kty", "RSA"}, {"n", paramOf(key, OSSL_PKEY_PARAM_RSA_N)}};
}

// JWS wants ECDSA signatures as r and s side by side, not the DER the library gives.
Result<std::string> rawEcdsa(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing advances the pointer it is given, so it gets a local one; r and s below remain owned
  // by `signature`.
  EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &data, static_cast<long>(der.size())));
  if (!signature) return Fail(SslError("jws: signature"));
  return bytesOf(ECDSA_SIG_get0_r(signature.get()), kCoordinateBytes) +
         bytesOf(ECDSA_SIG_get0_s(signature.get()), kCoordinateBytes);
}

Result<std::string> signSha256(EVP_PKEY* key, const std::string& input) {
  MdCtxPtr context(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer the last call signs nothing and only reports how much room a signature may
  // need.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, input.size()) != 1) {
    return Fail(SslError("jws: sign"));
  }
  std::string signature(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_DigestSign(context.get(), out, &size, data, input.size()) != 1) {
    return Fail(SslError("jws: sign"));
  }
  // The first size was an upper bound: a P-256 signature in DER takes up to 72 bytes and is often
  // shorter.
  signature.resize(size);
  return isEc(key) ? rawEcdsa(signature) : Result<std::string>(std::move(signature));
}

// `signature` comes in already encoded, while the header and `payload` are encoded here.
std::string flattened(const nlohmann::json& header, const std::string& payload, const std::string& signature) {
  const std::string protectedPart = EncodeBase64Url(header.dump());
  const nlohmann::json jws{{"protected", protectedPart}, {"payload", EncodeBase64Url(payload)}, {"signature", signature}};
  return jws.dump();
}

}  // namespace

Result<EvpPkeyPtr> GenerateKey(AcmeKeyType type) {
  EVP_PKEY* key = type == AcmeKeyType::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) return Fail(SslError("key: generate"));
  return EvpPkeyPtr(key);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(std::max(size, 0L)));
  // The BIO's buffer may hold a private key, so it is wiped once copied; reading the same BIO
  // again would yield zeros.
  OPENSSL_cleanse(data, text.size());
  return text;
}

Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SslError("key: write"));
  }
  return BioText(bio.get());
}

Result<EvpPkeyPtr> ReadPrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return Fail(SslError("key: read"));
  return EvpPkeyPtr(key);
}

// Members are initialized in the order the class declares them: `key_` has to stay first, and
// `jwk_` before `thumbprint_`, since each is read by what follows.
JwsSigner::JwsSigner(EvpPkeyPtr key)
    : key_(std::move(key)),
      jwk_(jwkOf(key_.get())),
      thumbprint_(EncodeBase64Url(Sha256(jwk_.dump()))),
      alg_(isEc(key_.get()) ? "ES256" : "RS256") {}

Result<std::string> JwsSigner::Sign(const std::string& url, const std::string& nonce, const std::string& kid,
                                    const std::string& payload) const {
  nlohmann::json header{{"alg", alg_}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    header["jwk"] = jwk_;
  } else {
    header["kid"] = kid;
  }
  // An empty payload still leaves the dot, so the input then ends in it.
  const std::string input = EncodeBase64Url(header.dump()) + '.' + EncodeBase64Url(payload);
  auto signature = signSha256(key_.get(), input);
  if (!signature) return Fail(signature.error());
  return flattened(header, payload, EncodeBase64Url(*signature));
}

Result<nlohmann::json> ExternalAccountBinding(const std::string& kid, const std::string& macKey,
                                              const nlohmann::json& jwk, const std::string& url) {
  const nlohmann::json header{{"alg", "HS256"}, {"kid", kid}, {"url", url}};
  const std::string payload = jwk.dump();
  const std::string input = EncodeBase64Url(header.dump()) + '.' + EncodeBase64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // `macKey` is used as raw bytes; a key held as base64url text has to be decoded before the call.
  if (!HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size)) {
    return Fail(SslError("jws: external account binding"));
  }
  const std::string signature = EncodeBase64Url(std::string(reinterpret_cast<char*>(mac), size));
  // Parsed back so that the caller can nest it as a JSON object, not as a quoted string.
  return nlohmann::json::parse(flattened(header, payload, signature));
}

}  // namespace pellaquin
