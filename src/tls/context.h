#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "base/error.h"
#include "tls/custom_settings.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// A context with the settings every side shares: TLS 1.2 at the least, no
// renegotiation, partial writes and small idle connections, then the
// side's custom settings on top (where they name no cipher suites, TLS 1.2
// offers ECDHE with AES-GCM or ChaCha20-Poly1305 only).
Result<SslCtxPtr> NewContext(bool server, const TlsSettings& settings);

// The context's slot for objects of type T (one per type).
template <typename T>
int ContextSlot() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* object, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<T*>(object); });
  return index;
}

// Hands a callback's argument to the context, which deletes it when it is
// freed. Every connection holds its context, so the argument lives as long
// as any handshake that may call back with it, whoever owned the context.
// One object of each type per context.
template <typename T>
T* KeepWithContext(SSL_CTX* context, std::unique_ptr<T> object) {
  T* kept = object.release();
  SSL_CTX_set_ex_data(context, ContextSlot<T>(), kept);
  return kept;
}

// The object of type T kept with the context, or null.
template <typename T>
const T* KeptWithContext(const SSL_CTX* context) {
  return static_cast<const T*>(SSL_CTX_get_ex_data(context, ContextSlot<T>()));
}

}  // namespace pellaquin
