#pragma once

#include <string_view>

#include "base/error.h"
#include "tls/pem.h"

namespace pellaquin {

// The one failure that a different pass phrase may cure.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

bool IsIncorrectPassword(const Error& err);

// True for a key block that needs a pass phrase: a legacy encrypted block
// (a "DEK-Info" header) or a PKCS #8 "ENCRYPTED PRIVATE KEY" block.
bool IsEncryptedKeyBlock(const PemBlock& block);

// The block decrypted with the pass phrase, without headers: a legacy block
// keeps its type, a PKCS #8 one becomes "PRIVATE KEY". A wrong pass phrase
// gives kIncorrectPassword.
//
// Legacy blocks name DES-CBC, DES-EDE3-CBC or AES-128/192/256-CBC and the IV
// in "DEK-Info"; the key is derived from the pass phrase and the first eight
// IV bytes with MD5 in one round, and the RFC 1423 padding is checked here,
// since bad padding is how a wrong pass phrase shows. DES-CBC lives in
// OpenSSL's legacy provider, which is loaded on first need.
Result<PemBlock> DecryptKeyBlock(const PemBlock& block, std::string_view passphrase);

}  // namespace pellaquin
