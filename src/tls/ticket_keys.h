#pragma once

#include <openssl/ssl.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellaquin {

// One session ticket key as a ticket-keys file line holds it, 80 bytes:
// the name that tickets carry, then the AES-256 and the HMAC-SHA-256 keys.
struct TicketKey {
  std::array<unsigned char, 16> Name{};
  std::array<unsigned char, 32> AesKey{};
  std::array<unsigned char, 32> HmacKey{};
};

// The keys of a ticket-keys file: one base64-encoded 80-byte key per line
// (blank lines and lines starting with "#" are skipped), at least one. The
// error names the first line that is not such a key.
Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text);

// The context encrypts tickets with the next-to-last key (the only one when
// there is one) and takes tickets of any of them, renewing those of another
// key. So keys rotate across processes sharing the file: append a new key
// and reload every process; each encrypts with the key that the others,
// not yet reloaded, already take.
void UseTicketKeys(SSL_CTX* context, std::vector<TicketKey> keys);

}  // namespace pellaquin
