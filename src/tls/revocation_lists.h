#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

using X509CrlPtr = std::unique_ptr<X509_CRL, SslFree<X509_CRL_free>>;

// A count of peer certificates refused as revoked, shared with the metrics.
using RevokedCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// One CRL file as the metrics show it.
struct CrlInfo {
  std::string File;
  std::int64_t NextUpdate = 0;  // Unix time; 0 when no list in it says
};

// Every CRL of a CRL file's text, each proven signed by one of the CA
// certificates of `cas` (the system's roots when there are none): a file
// without a list, or with one no such CA signed, is an error.
Error CheckRevocationFile(std::string_view text, std::span<const CertItem> cas);

// The revocation lists of one tunnel side ("crl"), read when its TLS side
// is built and shared by its handshakes. A certificate is checked against
// the list of its issuer where one is loaded; certificates of other issuers
// pass.
class RevocationLists {
 public:
  // `texts` have passed CheckRevocationFile. A list past its next update is
  // still used, with a warning naming `tunnel`, once per list.
  static std::shared_ptr<const RevocationLists> Build(std::span<const CertItem> texts, std::span<const CertItem> cas,
                                                      std::string tunnel);

  // Whether the list of the certificate's issuer revokes it. `issuer` is
  // the certificate that signed it, from a verified chain, or null where
  // only the certificate is at hand (a resumed session): its issuer's name
  // then picks the list, which a trusted CA signed.
  bool Revoked(X509* certificate, X509* issuer) const;

  std::vector<CrlInfo> Describe() const;

 private:
  struct Entry {
    std::string File;
    X509CrlPtr Crl;
    EvpPkeyPtr Signer;  // the key of the CA that signed it
    std::int64_t NextUpdate = 0;
    mutable std::atomic<bool> StaleTold{false};
  };

  void warnIfStale(const Entry& entry, std::int64_t now) const;

  std::string tunnel_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace pellaquin
