#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "config/acme_settings.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// A new private key of the type: P-256, or RSA of 2048 bits.
Result<EvpPkeyPtr> GenerateKey(AcmeKeyType type);
// The key as unencrypted PKCS #8 PEM, and back.
Result<std::string> PrivateKeyPem(EVP_PKEY* key);
Result<EvpPkeyPtr> ReadPrivateKey(const std::string& pem);

// What a memory BIO holds, as text.
std::string BioText(BIO* bio);

// Signs ACME requests with the account key as JSON Web Signatures in the
// flattened serialization (RFC 7515): ES256 for a P-256 key, RS256 for RSA.
class JwsSigner {
 public:
  explicit JwsSigner(EvpPkeyPtr key);

  // The public key as a JSON Web Key, and its thumbprint (RFC 7638) in base64url.
  const nlohmann::json& Jwk() const { return jwk_; }
  const std::string& Thumbprint() const { return thumbprint_; }

  // The request body for `url`: identified by `kid` (the account URL) or,
  // when it is empty, by the public key itself.
  Result<std::string> Sign(const std::string& url, const std::string& nonce, const std::string& kid,
                           const std::string& payload) const;

 private:
  EvpPkeyPtr key_;
  nlohmann::json jwk_;
  std::string thumbprint_;
  const char* alg_;
};

// The external account binding of a new account (RFC 8555 section 7.3.4):
// the account's key signed with the CA's MAC key under its key identifier.
Result<nlohmann::json> ExternalAccountBinding(const std::string& kid, const std::string& macKey,
                                              const nlohmann::json& jwk, const std::string& url);

}  // namespace pellaquin
