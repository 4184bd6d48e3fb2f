#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tls/certificate_info.h"
#include "tls/context.h"
#include "tls/revocation_lists.h"
#include "tls/tls_session.h"

namespace pellaquin {

// What the TLS dials of one tunnel share: the client context with its
// certificates, roots and checks, built once when the tunnel starts. The
// warnings a per-connection build would give are kept and given again for
// every connection.
class ClientTls {
 public:
  // Builds the connecting side from its settings and loaded texts; fails
  // when its custom text is invalid. Backend certificates refused as
  // revoked are counted in `revocations` (may be null).
  static Result<std::unique_ptr<ClientTls>> Build(const TunnelKeys& tunnel, const SideMaterial& material,
                                                  RevokedCount revocations = nullptr);

  // A TLS client for one connection, with the server name to send and to
  // verify (the backend's), after the warnings of the build.
  Result<TlsSession> NewConnection(const std::string& serverName) const;

  // The client certificates that loaded, in the order configured.
  const std::vector<CertificateInfo>& LoadedCertificates() const { return certificates_; }
  // The CRL files the backend certificates are checked against.
  const std::vector<CrlInfo>& LoadedCrls() const { return crls_; }

 private:
  SslCtxPtr context_;
  std::vector<CertificateInfo> certificates_;
  std::vector<CrlInfo> crls_;
  bool verify_ = true;
  bool checkHost_ = true;
  std::vector<std::function<void()>> warnings_;
};

}  // namespace pellaquin
