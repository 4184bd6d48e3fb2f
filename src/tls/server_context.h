#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tls/certificate_info.h"
#include "tls/context.h"

namespace pellaquin {

// What a TLS listener shares between all its connections, built once when
// its tunnel starts. The context owns everything its callbacks use, so a
// connection made from it stays sound whatever happens to this object.
class ServerTls {
 public:
  // Builds the listening side's TLS server. Warns about certificates and CA
  // files that do not load and about client-authentication settings that
  // leave clients unchecked; an invalid custom text ends the process
  // (status 2). Fails, like a listener that cannot open, when no
  // certificate loaded.
  static Result<std::unique_ptr<ServerTls>> Build(const Tunnel& tunnel);

  // A TLS server for one accepted connection.
  Result<SslPtr> NewConnection() const;

  // The certificates that loaded, in the order configured.
  const std::vector<CertificateInfo>& LoadedCertificates() const { return certificates_; }

 private:
  SslCtxPtr context_;
  std::vector<CertificateInfo> certificates_;
};

}  // namespace pellaquin
