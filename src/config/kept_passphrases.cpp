/*
 * Holds pass phrases by key file until the next Keep or Wipe, passing each through ClearSecret
 * before dropping it.
 */
#include "config/kept_passphrases.h"

#include "config/secrets.h"
#include "platform/password.h"

namespace pellaquin {

void KeptPassphrases::Keep(Config& config) {
  Wipe();
  ForEachKeyPair(config, [this](const CertKeyPair& pair) {
    if (!pair.Passphrase.empty()) byKeyFile_[pair.KeyFile] = pair.Passphrase;
  });
}

bool KeptPassphrases::Retry(CertKeyPair& pair) const {
  const auto kept = byKeyFile_.find(pair.KeyFile);
  // An equal pass phrase counts as none, so true means the pair now holds a different one.
  if (kept == byKeyFile_.end() || kept->second == pair.Passphrase) return false;
  ClearSecret(pair.Passphrase);
  pair.Passphrase = kept->second;
  return true;
}

void KeptPassphrases::Wipe() {
  for (auto& [file, passphrase] : byKeyFile_) ClearSecret(passphrase);
  byKeyFile_.clear();
}

}  // namespace pellaquin
