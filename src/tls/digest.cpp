/*
 * Hashes the whole input in one call into a string that may contain NUL bytes, so use its size.
 */
#include "tls/digest.h"

#include <openssl/sha.h>

namespace pellaquin {

std::string Sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace pellaquin
