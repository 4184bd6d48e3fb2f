#pragma once

#include <map>
#include <string>

#include "config/records.h"

namespace pellaquin {

// The pass phrases that opened the keys in force, by key file. A reload
// asks no terminal: a key whose pass phrase was typed at start-up opens
// with the one kept here. Used from one thread at a time.
class KeptPassphrases {
 public:
  KeptPassphrases() = default;
  KeptPassphrases(const KeptPassphrases&) = delete;
  KeptPassphrases& operator=(const KeptPassphrases&) = delete;
  ~KeptPassphrases() { Wipe(); }

  // Keeps the pass phrases of the configuration's keys (resolved names),
  // in place of those kept before.
  void Keep(Config& config);

  // Puts the pass phrase kept for the pair's key into it; false when there
  // is none, or it is the one the pair already has.
  bool Retry(CertKeyPair& pair) const;

  void Wipe();

 private:
  std::map<std::string, std::string> byKeyFile_;
};

}  // namespace pellaquin
