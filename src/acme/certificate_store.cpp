/*
 * Keeps account keys, issued certificates and challenge certificates as files below one storage
 * directory. Prepare makes the directories the other methods put their files in, so it comes
 * first. Save checks a chain together with its key before replacing the kept file, and Load
 * applies the same name check when reading it back. Lock and Board work on files beside these, so
 * that processes sharing the storage can coordinate through it.
 */
#include "acme/certificate_store.h"

#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>

#include "acme/jws.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/password.h"
#include "tls/digest.h"
#include "tls/ordered_certificates.h"

namespace pellaquin {
namespace {

constexpr mode_t kPrivateFile = 0600;
// A chain and its key are a few KiB; a CA's longest chains stay far below this.
constexpr std::size_t kMaxStoredFile = 1 << 20;

// Gives two digits for each of the first `count` bytes, so 8 bytes of a digest become 16 digits.
// The cast matters: a negative char would index outside kDigits.
std::string hexOf(const std::string& bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    hex += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    hex += kDigits[static_cast<unsigned char>(bytes[i]) & 0xF];
  }
  return hex;
}

}  // namespace

bool CoversNames(const TlsCertificate& certificate, const std::vector<std::string>& names) {
  X509* leaf = certificate.Chain.front().get();
  return std::ranges::all_of(names, [leaf](const std::string& name) {
    return X509_check_host(leaf, name.data(), name.size(),
                           X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
  });
}

CertificateStore::CertificateStore(const AcmeKeys& keys)
    : root_(keys.Storage),
      challenges_(path::Join(keys.Storage, "challenges")),
      account_(path::Join(keys.Storage, "ca-" + hexOf(Sha256(keys.Directory), 8))),
      type_(keys.KeyType) {}

Error CertificateStore::Prepare() const {
  if (Error err = MakePrivateDir(challenges_)) return err;
  return MakePrivateDir(account_);
}

Result<EvpPkeyPtr> CertificateStore::AccountKey() const {
  const std::string file = path::Join(account_, "account.key");
  auto text = ReadFile(file, kMaxStoredFile);
  if (text) {
    const ScopedClear clear(*text);
    return ReadPrivateKey(*text);
  }
  // Only a missing file leads to a new key. Any other read error is returned, so a key that cannot
  // be read just now is not replaced, which would lose the account.
  if (!text.error().NotExist()) return Fail(text.error());
  auto key = GenerateKey(type_);
  if (!key) return key;
  auto pem = PrivateKeyPem(key->get());
  if (!pem) return Fail(pem.error());
  const ScopedClear clear(*pem);
  // The new key is returned only once it is stored; otherwise an account could be registered with
  // a key that is gone after a restart.
  if (Error err = WriteFileByRename(file, *pem, kPrivateFile)) return Fail(err);
  return key;
}

// Only the first name and the key type go into the file name, so names must not be empty. The
// lists {a, b} and {a, c} share one file, which is why Load checks the names again.
std::string CertificateStore::certificateBase(const std::vector<std::string>& names) const {
  return path::Join(account_, names.front() + (type_ == AcmeKeyType::Rsa ? "-rsa" : "-ecdsa"));
}

std::optional<TlsCertificate> CertificateStore::Load(const std::vector<std::string>& names) const {
  auto text = ReadFile(certificateBase(names) + ".pem", kMaxStoredFile);
  if (!text) return std::nullopt;
  auto certificate = CertificateFromPem(*text);
  if (!certificate || !CoversNames(*certificate, names)) return std::nullopt;
  return std::move(*certificate);
}

Result<TlsCertificate> CertificateStore::Save(const std::vector<std::string>& names, const std::string& chainPem,
                                              EVP_PKEY* key) const {
  auto keyPem = PrivateKeyPem(key);
  if (!keyPem) return Fail(keyPem.error());
  const ScopedClear clearKey(*keyPem);
  std::string text = chainPem;
  const ScopedClear clearText(text);
  // The key's BEGIN line has to start on a line of its own.
  if (!text.ends_with('\n')) text += '\n';
  text += *keyPem;
  auto certificate = CertificateFromPem(text);
  if (!certificate) return Fail(Error("the CA's certificate: " + certificate.error().Message()));
  if (!CoversNames(*certificate, names)) return Fail(Error("the CA's certificate does not name every name ordered"));
  if (Error err = WriteFileByRename(certificateBase(names) + ".pem", text, kPrivateFile)) return Fail(err);
  return certificate;
}

Result<std::optional<FileLock>> CertificateStore::Lock(const std::vector<std::string>& names) const {
  return FileLock::TryLock(certificateBase(names) + ".lock");
}

// The functions hold their own copy of the directory, so the board may outlive the store.
ChallengeBoard CertificateStore::Board() const {
  const std::string dir = challenges_;
  return {[dir](const std::string& name, const std::string& pem) {
            return WriteFileByRename(ChallengeFile(dir, name), pem, kPrivateFile);
          },
          [dir](const std::string& name) { ::unlink(ChallengeFile(dir, name).c_str()); }};
}

}  // namespace pellaquin
