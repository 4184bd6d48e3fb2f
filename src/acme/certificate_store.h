#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acme/acme_client.h"
#include "base/error.h"
#include "config/acme_settings.h"
#include "platform/state_files.h"
#include "tls/key_pair.h"

namespace pellaquin {

// The storage directory, which processes sharing it (a fleet behind one
// balancer) use together:
//   challenges/NAME.pem           the challenge certificate while NAME is validated
//   ca-HASH/account.key           the account key at the CA of that directory URL
//   ca-HASH/NAME-TYPE.pem         the certificate for an entry whose first name is NAME, then its key
//   ca-HASH/NAME-TYPE.lock        held while that certificate is ordered
// Every directory is made 0700, every file 0600 and written by rename.
class CertificateStore {
 public:
  explicit CertificateStore(const AcmeKeys& keys);

  // Makes the directories that are missing.
  Error Prepare() const;
  const std::string& ChallengeDir() const { return challenges_; }

  // The account key, made and kept on first use.
  Result<EvpPkeyPtr> AccountKey() const;

  // The certificate kept for the names when it is one for all of them with
  // a key of the configured type; none when there is none.
  std::optional<TlsCertificate> Load(const std::vector<std::string>& names) const;
  // Keeps an issued chain with its key, once proven to be a certificate for
  // every name with that key: a wrong one never replaces a kept one.
  Result<TlsCertificate> Save(const std::vector<std::string>& names, const std::string& chainPem, EVP_PKEY* key) const;
  // The lock of ordering the names' certificate; none while another process holds it.
  Result<std::optional<FileLock>> Lock(const std::vector<std::string>& names) const;

  // Posts challenge certificates where every listener sharing the storage finds them.
  ChallengeBoard Board() const;

 private:
  std::string certificateBase(const std::vector<std::string>& names) const;

  std::string root_;
  std::string challenges_;
  std::string account_;  // this CA's directory
  AcmeKeyType type_;
};

// Whether the certificate names every one of `names` in its DNS names.
bool CoversNames(const TlsCertificate& certificate, const std::vector<std::string>& names);

}  // namespace pellaquin
