#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tls/certificate_info.h"
#include "tls/context.h"
#include "tls/tls_session.h"

namespace pellaquin {

// What the TLS dials of one tunnel share: the client context with its
// certificates, roots and checks, built once when the tunnel starts. The
// warnings a per-connection build would give are kept and given again for
// every connection.
class ClientTls {
 public:
  // Builds the connecting side from its settings and loaded texts; fails
  // when its custom text is invalid.
  static Result<std::unique_ptr<ClientTls>> Build(const TunnelKeys& tunnel, const SideMaterial& material);

  // A TLS client for one connection, with the server name to send and to
  // verify (the backend's), after the warnings of the build.
  Result<TlsSession> NewConnection(const std::string& serverName) const;

  // The client certificates that loaded, in the order configured.
  const std::vector<CertificateInfo>& LoadedCertificates() const { return certificates_; }

 private:
  SslCtxPtr context_;
  std::vector<CertificateInfo> certificates_;
  bool verify_ = true;
  std::vector<std::function<void()>> warnings_;
};

}  // namespace pellaquin
