#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/allow_rules.h"
#include "config/records.h"
#include "tls/revocation_lists.h"

namespace pellaquin {

// The pinned-certificate check: the peer passes when one of the certificates
// that take part is, byte for byte, the payload of a PEM block in the side's
// CA texts. The peer's own certificate (the first) always takes part; the
// others only when the chain was verified in this handshake. No certificate,
// or no CA data, fails with the failure text.
Error verifyPinnedCert(const std::vector<std::string>& presented, bool chainVerified,
                       std::span<const CertItem> caData, std::string_view failureText);

// How one side checks the certificate its peer presents.
struct PeerCheck {
  bool VerifyChain = false;        // run the standard verification
  bool Pinned = false;             // then verifyPinnedCert
  std::vector<CertItem> CAData;    // the pinned certificates
  std::string FailureText;         // the pinned check's failure text
  // Then, on a verified chain, what decides who the peer may be:
  std::optional<AllowRules> Allow;                // the names its own certificate must show one of
  std::string AllowFailureText;                   // when it shows none
  std::shared_ptr<const RevocationLists> Crls;    // the lists its certificates are checked against
  RevokedCount Revocations;                       // counts the certificates refused as revoked; may be null

  // Adds the rules that decide who a verified peer may be: its names
  // ("allow") and the revocation lists of the side's CRL texts ("crl").
  void AddIdentityRules(const std::optional<AllowRules>& allow, std::string failureText,
                        std::span<const CertItem> crls, std::span<const CertItem> cas, const std::string& tunnel,
                        RevokedCount revocations);

  // Whether the names and revocation rules take the certificate on its own,
  // as a resumed session holds it, without its chain.
  bool TakesAlone(X509* certificate) const;
};

// Installs the check as the context's certificate-verification callback;
// the context keeps it.
void InstallPeerCheck(SSL_CTX* context, PeerCheck check);

// The check installed in the context, or null.
const PeerCheck* InstalledPeerCheck(const SSL_CTX* context);

// Why a handshake failed.
struct TlsFailure {
  Error Err;                  // what the warnings show
  bool PeerRejected = false;  // the peer's certificate failed a check (or was missing where one is required)
  std::string PeerSubject{};  // where a names or revocation rule refused it: its subject, RFC 2253
  std::string PeerUris{};     // and its URI names, joined by ","
};

// The failure of a handshake: the pinned check's failure text, the
// certificate verification error, the library's reason, or the system error.
TlsFailure HandshakeFailure(SSL* ssl, int reason);

}  // namespace pellaquin
