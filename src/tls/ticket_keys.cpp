/*
 * Parses session ticket keys from text and installs them on an SSL_CTX, where the library's
 * callback uses them to seal and open tickets. UseTicketKeys hands a key ring to the context and
 * then registers the callback, which looks the ring up again for each ticket. One key of the ring
 * encrypts; a ticket to be decrypted selects its key by the name it carries.
 */
#include "tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "tls/context.h"
#include "tls/pem.h"

namespace pellaquin {
namespace {

// The name (16 bytes), the AES key (32) and the HMAC key (32), in that order.
constexpr std::size_t kKeyBytes = 80;

// The keys a context's callback uses, owned by the context.
struct TicketKeyRing {
  std::vector<TicketKey> Keys;
  std::size_t Encrypting = 0;

  // Wipes the key bytes before the vector releases their memory.
  ~TicketKeyRing() {
    for (TicketKey& key : Keys) OPENSSL_cleanse(&key, sizeof key);
  }

  const TicketKey* Find(const unsigned char* name) const {
    const auto found = std::ranges::find_if(
        Keys, [&](const TicketKey& key) { return std::memcmp(key.Name.data(), name, key.Name.size()) == 0; });
    return found == Keys.end() ? nullptr : &*found;
  }
};

bool useHmacKey(EVP_MAC_CTX* mac, const TicketKey& key) {
  // OSSL_PARAM takes a non-const pointer, hence the local array; the length 0 makes it measure the
  // string itself. Both need to live only until EVP_MAC_init returns.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return EVP_MAC_init(mac, key.HmacKey.data(), key.HmacKey.size(), params) == 1;
}

// The library's ticket callback: -1 fails the handshake, 0 takes no ticket
// (a full handshake follows), 1 uses the key, 2 uses it and issues a new
// ticket under the encrypting key.
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt) {
  const auto* ring = KeptWithContext<TicketKeyRing>(SSL_get_SSL_CTX(ssl));
  if (!ring) return -1;
  if (encrypt) {
    const TicketKey& key = ring->Keys[ring->Encrypting];
    std::memcpy(name, key.Name.data(), key.Name.size());
    // CBC needs an unpredictable IV for each ticket, so a failure of the random source fails the
    // handshake.
    if (RAND_bytes(iv, EVP_CIPHER_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.AesKey.data(), iv) != 1) return -1;
    return useHmacKey(mac, key) ? 1 : -1;
  }
  const TicketKey* key = ring->Find(name);
  if (!key) return 0;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->AesKey.data(), iv) != 1) return -1;
  if (!useHmacKey(mac, *key)) return -1;
  // Comparing addresses is enough, since Find returns a pointer into this same vector.
  return key == &ring->Keys[ring->Encrypting] ? 1 : 2;
}

}  // namespace

Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text) {
  std::vector<TicketKey> keys;
  int number = 0;
  // The test of number lets an empty text through once; it is then skipped as a blank line and
  // ends in "no keys". A final newline adds no extra line.
  for (std::string_view rest = text; !rest.empty() || number == 0;) {
    ++number;
    const std::size_t end = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    auto bytes = DecodeBase64(line);
    if (!bytes || bytes->size() != kKeyBytes) {
      return Fail(Error(Format("line %d is not a base64-encoded key of %d bytes", {number, kKeyBytes})));
    }
    TicketKey& key = keys.emplace_back();
    std::memcpy(key.Name.data(), bytes->data(), 16);
    std::memcpy(key.AesKey.data(), bytes->data() + 16, 32);
    std::memcpy(key.HmacKey.data(), bytes->data() + 48, 32);
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  if (keys.empty()) return Fail(Error("no keys"));
  return keys;
}

void UseTicketKeys(SSL_CTX* context, std::vector<TicketKey> keys) {
  auto ring = std::make_unique<TicketKeyRing>();
  // Taken before the move below empties keys. Three keys give index 1, the middle one; two give 0;
  // a single key also gives 0. The list must not be empty, as the callback indexes it unchecked.
  ring->Encrypting = keys.size() >= 2 ? keys.size() - 2 : 0;
  ring->Keys = std::move(keys);
  KeepWithContext(context, std::move(ring));
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticketKeyCallback);
}

}  // namespace pellaquin
