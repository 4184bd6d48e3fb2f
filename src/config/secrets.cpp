/*
 * Walks the optional lists down to the secret strings and clears them in place, in the caller's
 * own records, so it must run after their last reader.
 */
#include "config/secrets.h"

#include "platform/password.h"

namespace pellaquin {

namespace {

void forEachKeyPair(Tunnel& tunnel, const std::function<void(CertKeyPair&)>& visit) {
  // Pointers, because a braced list of the vectors themselves would hold copies.
  for (auto* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
    if (!*pairs) continue;
    for (CertKeyPair& pair : **pairs) visit(pair);
  }
}

void wipe(CertKeyPair& pair) {
  ClearSecret(pair.KeyPem);
  ClearSecret(pair.Passphrase);
}

}  // namespace

void ForEachKeyPair(Config& config, const std::function<void(CertKeyPair&)>& visit) {
  if (!config.Tunnels) return;
  for (Tunnel& tunnel : *config.Tunnels) forEachKeyPair(tunnel, visit);
}

void WipeSecrets(Config& config) {
  // Stands before the early return, as this key can be present without tunnels.
  if (config.Acme.Value && config.Acme.Value->EabHmacKey.Value) ClearSecret(*config.Acme.Value->EabHmacKey.Value);
  if (!config.Tunnels) return;
  for (Tunnel& tunnel : *config.Tunnels) WipeSecrets(tunnel);
}

void WipeSecrets(Tunnel& tunnel) {
  forEachKeyPair(tunnel, wipe);
  if (tunnel.Listen.TicketKeysData.Value) ClearSecret(*tunnel.Listen.TicketKeysData.Value);
}

}  // namespace pellaquin
