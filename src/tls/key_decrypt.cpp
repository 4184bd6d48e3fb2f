/*
 * Decrypts private keys held in PEM blocks, in either of two forms: the legacy one, whose DEK-Info
 * header names the cipher and IV, and PKCS #8, whose data describes its own encryption.
 * DecryptKeyBlock chooses the path by that header and returns a plain block that later parsing can
 * take. Both paths report a wrong pass phrase with one fixed message, which IsIncorrectPassword
 * recognizes; other failures carry other texts. Callers can thus tell a key worth another pass
 * phrase from one that is broken or unsupported.
 */
#include "tls/key_decrypt.h"

#include <openssl/err.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/format.h"
#include "platform/password.h"
#include "tls/ssl_error.h"
#include "tls/ssl_handles.h"

namespace pellaquin {
namespace {

constexpr std::string_view kPkcs8Type = "ENCRYPTED PRIVATE KEY";

// The names serve twice: they are matched exactly against the DEK-Info header and then passed to
// OpenSSL to fetch the cipher.
constexpr std::array<std::string_view, 5> kLegacyCiphers = {
    "DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
};

// Loaded on first need and kept until the process exits; "default" as well,
// since loading any provider by hand stops OpenSSL from loading the default
// one by itself. Unloaded at exit so leak checkers see the memory returned.
class LegacyProviders {
 public:
  LegacyProviders()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), standard_(OSSL_PROVIDER_load(nullptr, "default")) {
    // A failed load leaves errors queued; they are dropped so that a later SslError does not
    // report them. Loaded() tells the outcome instead.
    ERR_clear_error();
  }
  ~LegacyProviders() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (standard_) OSSL_PROVIDER_unload(standard_);
  }
  // A copy would unload the same providers a second time.
  LegacyProviders(const LegacyProviders&) = delete;
  LegacyProviders& operator=(const LegacyProviders&) = delete;

  bool Loaded() const { return legacy_ && standard_; }

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* standard_;
};

bool legacyProviderLoaded() {
  // Initialized once, even when several threads arrive together. The outcome is remembered, so a
  // failed load is not tried again.
  static const LegacyProviders providers;
  return providers.Loaded();
}

Result<EvpCipherPtr> fetchCipher(std::string_view name) {
  // Of the accepted ciphers only single DES lives in the legacy provider; the others do not cause
  // it to be loaded.
  if (name == "DES-CBC" && !legacyProviderLoaded()) {
    return Fail(Error("x509: DES-CBC needs OpenSSL's legacy provider, which could not be loaded"));
  }
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, std::string(name).c_str(), nullptr));
  if (!cipher) return Fail(SslError(Format("x509: cipher %s is not available", {name})));
  return cipher;
}

// Two digits make one byte, in either case: "1F" gives 1 << 4 | 15 = 31. An odd length or any
// other character gives nullopt; empty text gives an empty string, which the IV size check then
// refuses.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// RFC 1423: the last byte n is between 1 and the block size and the last n
// bytes all equal n. Anything else means the key was wrong.
Error stripPadding(std::string& plain, int blockSize) {
  // Empty data passes the block-size check, since 0 is a multiple of everything. It gets its own
  // message because no other pass phrase could help.
  if (plain.empty()) return Error("x509: invalid padding");
  const auto last = static_cast<unsigned char>(plain.back());
  // The comparison with the size also keeps the subtraction below from wrapping around. A 16-byte
  // text ending in 03 03 03 passes and leaves 13 bytes.
  if (last == 0 || last > blockSize || last > plain.size()) return Error(std::string(kIncorrectPassword));
  for (std::size_t i = plain.size() - last; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != last) return Error(std::string(kIncorrectPassword));
  }
  plain.resize(plain.size() - last);
  return {};
}

// Needs a DEK-Info header, as the lookup is dereferenced unchecked; DecryptKeyBlock calls it only
// when there is one. The header and sizes are checked before any key is derived, so malformed
// input is not mistaken for a wrong pass phrase.
Result<std::string> decryptLegacy(const PemBlock& block, std::string_view passphrase) {
  const std::string& dekInfo = block.Headers.find("DEK-Info")->second;
  const std::size_t comma = dekInfo.find(',');
  if (comma == std::string::npos) return Fail(Error("x509: malformed DEK-Info header"));
  const std::string_view mode = std::string_view(dekInfo).substr(0, comma);
  if (std::find(kLegacyCiphers.begin(), kLegacyCiphers.end(), mode) == kLegacyCiphers.end()) {
    return Fail(Error(Format("x509: unknown encryption mode %q in DEK-Info header", {mode})));
  }
  auto cipher = fetchCipher(mode);
  if (!cipher) return Fail(cipher.error());

  const auto iv = decodeHex(std::string_view(dekInfo).substr(comma + 1));
  if (!iv) return Fail(Error("x509: malformed IV in DEK-Info header"));
  const int blockSize = EVP_CIPHER_get_block_size(cipher->get());
  // AES needs 16 bytes (32 hex digits) and the DES ciphers 8. The decryption reads a full block
  // from the IV, so a shorter one must not get through.
  if (iv->size() != static_cast<std::size_t>(blockSize)) return Fail(Error("x509: incorrect IV size"));
  if (block.Bytes.size() % static_cast<std::size_t>(blockSize) != 0) {
    return Fail(Error("x509: encrypted PEM data is not a multiple of the block size"));
  }

  std::string key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher->get())), '\0');
  ScopedClear clearKey(key);
  // EVP_BytesToKey skips the derivation for a null pass phrase; an empty one must still count.
  const char* pass = passphrase.empty() ? "" : passphrase.data();
  // The legacy format fixes this derivation: MD5, one round, and the first 8 bytes of the IV as
  // salt. Changing any of them makes existing keys unreadable. The IV output is null because the
  // header supplies the IV.
  if (EVP_BytesToKey(cipher->get(), EVP_md5(), bytesOf(*iv), reinterpret_cast<const unsigned char*>(pass),
                     static_cast<int>(passphrase.size()), 1, reinterpret_cast<unsigned char*>(key.data()),
                     nullptr) <= 0) {
    return Fail(SslError("x509: cannot derive the key"));
  }

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The spare block is room the library may ask for beyond the input size.
  std::string plain(block.Bytes.size() + static_cast<std::size_t>(blockSize), '\0');
  int written = 0;
  int finalWritten = 0;
  // Padding is off so that stripPadding judges it; otherwise a wrong pass phrase would surface as
  // a general decryption failure. The order of the chain matters: the final call writes after the
  // bytes that the update counted in written.
  const bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher->get(), bytesOf(key), bytesOf(*iv), nullptr) &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                                    bytesOf(block.Bytes), static_cast<int>(block.Bytes.size())) &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                                      &finalWritten);
  if (!ok) {
    // The buffer may already hold part of the decrypted key.
    ClearSecret(plain);
    return Fail(SslError("x509: cannot decrypt the key"));
  }
  // Cut to the real length before the padding check, which reads the last byte; the spare block's
  // zeros would make every key look wrongly decrypted.
  plain.resize(static_cast<std::size_t>(written + finalWritten));
  // Passing is no proof of the right pass phrase: a wrong one yields a valid-looking ending about
  // once in 256 tries, and the parsing of the key then has to fail.
  if (Error err = stripPadding(plain, blockSize)) {
    ClearSecret(plain);
    return Fail(std::move(err));
  }
  return plain;
}

// True when the queued errors say the decryption itself went wrong, as a
// wrong pass phrase makes it: bad padding (reported first, by the cipher), or
// decrypted bytes that are no key (reported last, by the PKCS #12 code).
// False for unsupported algorithms and malformed input. The queue is kept.
bool wrongPassphraseQueued() {
  const unsigned long first = ERR_peek_error();
  const unsigned long last = ERR_peek_last_error();
  // Reason codes have meaning only within their library, so each is compared together with the
  // library that raised it.
  const bool badPadding = (ERR_GET_LIB(first) == ERR_LIB_PROV && ERR_GET_REASON(first) == PROV_R_BAD_DECRYPT) ||
                          (ERR_GET_LIB(first) == ERR_LIB_EVP && ERR_GET_REASON(first) == EVP_R_BAD_DECRYPT);
  return badPadding || (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_DECODE_ERROR);
}

Result<std::string> decryptPkcs8(const PemBlock& block, std::string_view passphrase) {
  // d2i advances the pointer it is given, so it gets a separate one.
  const unsigned char* in = bytesOf(block.Bytes);
  X509SigPtr sealed(d2i_X509_SIG(nullptr, &in, static_cast<long>(block.Bytes.size())));
  if (!sealed) return Fail(SslError("x509: failed to parse the encrypted PKCS #8 key"));
  // An empty view may have a null pointer, which could mean no pass phrase at all; "" with length
  // 0 stands for an empty one. The explicit length means the text needs no terminating NUL.
  Pkcs8InfoPtr info(PKCS8_decrypt_ex(sealed.get(), passphrase.empty() ? "" : passphrase.data(),
                                     static_cast<int>(passphrase.size()), nullptr, nullptr));
  if (!info) {
    if (!wrongPassphraseQueued()) return Fail(SslError("x509: cannot decrypt the PKCS #8 key"));
    // The fixed message replaces the queued errors, which would otherwise turn up in the report of
    // a later failure.
    ERR_clear_error();
    return Fail(Error(std::string(kIncorrectPassword)));
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return Fail(SslError("x509: cannot encode the decrypted key"));
  std::string plain(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  // The buffer was allocated by the encoder and holds the unencrypted key, so it is wiped as well
  // as freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return plain;
}

}  // namespace

// Compares the whole message, so adding context to the error on its way up would stop it from
// being recognized.
bool IsIncorrectPassword(const Error& err) { return err && err.Message() == kIncorrectPassword; }

bool IsEncryptedKeyBlock(const PemBlock& block) {
  return block.Headers.contains("DEK-Info") || block.Type == kPkcs8Type;
}

// The header decides, not the block type: a block without DEK-Info is read as encrypted PKCS #8
// whatever its type says. Use IsEncryptedKeyBlock first, since an unencrypted key fails here.
Result<PemBlock> DecryptKeyBlock(const PemBlock& block, std::string_view passphrase) {
  const bool legacy = block.Headers.contains("DEK-Info");
  auto plain = legacy ? decryptLegacy(block, passphrase) : decryptPkcs8(block, passphrase);
  if (!plain) return Fail(plain.error());
  // Legacy encryption leaves the inner format alone, so a type such as "RSA PRIVATE KEY" still
  // fits; decrypted PKCS #8 needs the type of its plain form. The headers are dropped so that
  // DEK-Info no longer marks the block as encrypted.
  return PemBlock{legacy ? block.Type : "PRIVATE KEY", {}, std::move(*plain)};
}

}  // namespace pellaquin
