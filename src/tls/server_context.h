#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tls/certificate_info.h"
#include "tls/context.h"
#include "tls/ocsp_staples.h"
#include "tls/ordered_certificates.h"
#include "tls/revocation_lists.h"
#include "tls/tls_session.h"

namespace pellaquin {

// Why a TLS listener could not be built. An invalid custom text is the
// configuration's fault (a start-up ends on it); anything else keeps only
// this tunnel from starting.
struct ServerTlsFailure {
  Error Err;
  bool InvalidCustom = false;
};

// What a TLS listener shares between all its connections, built once when
// its tunnel starts. The context owns everything its callbacks use, so a
// connection made from it stays sound whatever happens to this object.
class ServerTls {
 public:
  // Builds the listening side's TLS server. Warns about certificates and CA
  // files that do not load and about client-authentication settings that
  // leave clients unchecked; fails on an invalid custom text, and when no
  // certificate loaded.
  // OCSP responses not stapled are counted in `ocspRefusals`, client
  // certificates refused as revoked in `revocations` (either may be null).
  // The certificates of "acme" entries come from `acme`, as they are
  // issued; validation handshakes for their names get the challenge
  // certificates posted there.
  static std::expected<std::unique_ptr<ServerTls>, ServerTlsFailure> Build(const TunnelKeys& tunnel,
                                                                          const TunnelMaterial& material,
                                                                          OcspRefusals ocspRefusals = nullptr,
                                                                          RevokedCount revocations = nullptr,
                                                                          const AcmeListening& acme = {});

  // Takes over the session ticket keys of the listener this one replaces,
  // so that tickets issued before a reload still resume after it (where
  // the client still passes the rules).
  void KeepTicketKeys(const ServerTls& previous);
  // Takes over the OCSP responses the listener this one replaces fetched,
  // so that handshakes go on getting them until this one fetches its own.
  void KeepFetchedStaples(const ServerTls& previous);

  // A TLS server for one accepted connection.
  Result<TlsSession> NewConnection() const;

  // The certificates that loaded, in the order configured.
  const std::vector<CertificateInfo>& LoadedCertificates() const { return certificates_; }
  // The certificates of its "acme" entries.
  const std::vector<std::shared_ptr<OrderedCertificate>>& Ordered() const { return acme_; }
  // The CRL files the client certificates are checked against.
  const std::vector<CrlInfo>& LoadedCrls() const { return crls_; }

  // The OCSP responses the listener staples; null when it staples none.
  // They live as long as this object or a connection made from it.
  OcspStaples* Staples() const { return staples_; }

 private:
  SslCtxPtr context_;
  std::vector<CertificateInfo> certificates_;
  std::vector<CrlInfo> crls_;
  OcspStaples* staples_ = nullptr;  // kept with the context
  std::vector<std::shared_ptr<OrderedCertificate>> acme_;
};

}  // namespace pellaquin
