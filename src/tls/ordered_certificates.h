#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tls/certificate_info.h"
#include "tls/key_pair.h"

namespace pellaquin {

// A certificate obtained from an ACME CA, as its listeners present it:
// none until it is issued, then each renewal replaces it whole. Handshakes
// on any thread read it; the one that orders it writes.
class OrderedCertificate {
 public:
  // Its orders so far and when the next one is due, as the metrics show them.
  struct OrderStatus {
    std::uint64_t Succeeded = 0;
    std::uint64_t Failed = 0;
    std::int64_t NextAttempt = 0;  // Unix time; 0 until known
  };

  explicit OrderedCertificate(std::vector<std::string> names) : names_(std::move(names)) {}

  // The DNS names, the first one its subject.
  const std::vector<std::string>& Names() const { return names_; }
  // The certificate in use; null until one is issued, and once it expired
  // (renewals failing all along): an expired certificate is no answer.
  std::shared_ptr<const TlsCertificate> Current() const;
  // Its expiry as the metrics show it; empty File until one is issued.
  CertificateInfo Info() const;
  void Use(TlsCertificate certificate);

  OrderStatus Status() const;
  void NoteOrder(bool issued);
  void SetNextAttempt(std::int64_t unixTime);

 private:
  const std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::shared_ptr<const TlsCertificate> current_;
  CertificateInfo info_;
  OrderStatus status_;
};

// What a listener with "acme" entries presents: their certificates, and
// the challenge certificates posted in `ChallengeDir` while the CA
// validates one of their names.
struct AcmeListening {
  std::vector<std::shared_ptr<OrderedCertificate>> Certificates;
  std::string ChallengeDir;
};

// The ALPN protocol of TLS-ALPN-01 validation (RFC 8737).
inline constexpr std::string_view kAcmeAlpn = "acme-tls/1";

// A certificate kept as one PEM text: the chain, then the key.
Result<TlsCertificate> CertificateFromPem(std::string_view pem);

// The file of the challenge certificate for `name` in `dir`.
std::string ChallengeFile(const std::string& dir, const std::string& name);

}  // namespace pellaquin
