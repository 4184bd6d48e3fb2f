#include "config/secrets.h"

#include "platform/password.h"

namespace pellaquin {

void ForEachKeyPair(Config& config, const std::function<void(CertKeyPair&)>& visit) {
  if (!config.Tunnels) return;
  for (Tunnel& tunnel : *config.Tunnels) {
    for (auto* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      if (!*pairs) continue;
      for (CertKeyPair& pair : **pairs) visit(pair);
    }
  }
}

void WipeSecrets(Config& config) {
  ForEachKeyPair(config, [](CertKeyPair& pair) {
    ClearSecret(pair.KeyPem);
    ClearSecret(pair.Passphrase);
  });
}

}  // namespace pellaquin
