#include "tls/key_pair.h"

#include <openssl/err.h>

#include <optional>

#include "base/format.h"
#include "platform/password.h"
#include "tls/certificates.h"
#include "tls/key_decrypt.h"
#include "tls/pem.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

bool isPrivateKeyType(std::string_view type) { return type.ends_with("PRIVATE KEY"); }

Result<std::vector<X509Ptr>> parseChain(std::string_view pem) {
  std::vector<X509Ptr> chain;
  bool sawBlock = false;
  bool sawKey = false;
  while (auto block = DecodePem(pem)) {
    sawBlock = true;
    if (block->Type != "CERTIFICATE") {
      sawKey = sawKey || isPrivateKeyType(block->Type);
      continue;
    }
    auto cert = ParseCertificate(block->Bytes);
    if (!cert) return Fail(Error(Format("tls: certificate %d of the chain: %s", {chain.size(), cert.error()})));
    chain.push_back(std::move(*cert));
  }
  if (!chain.empty()) return chain;
  if (sawKey) {
    return Fail(Error("tls: the certificate text holds a private key but no certificate; "
                      "are the certificate and key files switched"));
  }
  if (sawBlock) return Fail(Error("tls: the certificate text holds no CERTIFICATE block"));
  return Fail(Error("tls: no PEM data in the certificate text"));
}

Result<EvpPkeyPtr> parseKey(const std::optional<PemBlock>& block) {
  if (!block) return Fail(Error("tls: no PEM data in the key text"));
  if (block->Type == "CERTIFICATE") return Fail(Error("tls: the key text holds a certificate, not a private key"));
  if (!isPrivateKeyType(block->Type)) {
    return Fail(Error(Format("tls: the key text starts with a %q block, not a private key", {block->Type})));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  EvpPkeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &in, static_cast<long>(block->Bytes.size()), nullptr, nullptr));
  if (!key) return Fail(SslError("tls: failed to parse private key"));
  if (!EVP_PKEY_is_a(key.get(), "RSA") && !EVP_PKEY_is_a(key.get(), "EC") && !EVP_PKEY_is_a(key.get(), "ED25519")) {
    return Fail(Error(Format("tls: unsupported private key type %s; RSA, ECDSA and Ed25519 keys are supported",
                             {EVP_PKEY_get0_type_name(key.get())})));
  }
  return key;
}

Error checkMatch(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub) return SslError("tls: cannot read the certificate's public key");
  const int eq = EVP_PKEY_eq(pub, key);
  ERR_clear_error();
  switch (eq) {
    case 1:
      return {};
    case 0:
      return Error("tls: private key does not match public key");
    case -1:
      return Error("tls: private key type does not match public key type");
    default:
      return Error("tls: unsupported public key type");
  }
}

}  // namespace

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
  std::optional<PemBlock> keyBlock = DecodePem(keyPem);
  if (keyBlock && IsEncryptedKeyBlock(*keyBlock)) {
    auto plain = DecryptKeyBlock(*keyBlock, passphrase);
    if (!plain) return Fail(plain.error());
    keyBlock = std::move(*plain);
  }
  auto key = parseKey(keyBlock);
  if (keyBlock) ClearSecret(keyBlock->Bytes);
  // A faulty certificate text is reported before a faulty key.
  auto chain = parseChain(certPem);
  if (!chain) return Fail(chain.error());
  if (!key) return Fail(key.error());
  if (Error err = checkMatch(chain->front().get(), key->get())) return Fail(std::move(err));
  ERR_clear_error();  // key decoding may queue the errors of the forms it tried first
  return TlsCertificate{std::move(*chain), std::move(*key)};
}

namespace {

// The library takes the chain beyond the leaf as a stack it copies.
template <typename Target, typename Use>
bool useWithChain(Target* target, const TlsCertificate& certificate, Use use) {
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < certificate.Chain.size(); ++i) sk_X509_push(rest, certificate.Chain[i].get());
  const bool used = use(target, certificate.Chain.front().get(), certificate.Key.get(), rest, 1) == 1;
  sk_X509_free(rest);
  return used;
}

}  // namespace

bool UseCertificate(SSL_CTX* context, const TlsCertificate& certificate) {
  return useWithChain(context, certificate, SSL_CTX_use_cert_and_key);
}

bool UseCertificate(SSL* ssl, const TlsCertificate& certificate) {
  return useWithChain(ssl, certificate, SSL_use_cert_and_key);
}

}  // namespace pellaquin
