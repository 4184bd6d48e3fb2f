#pragma once

#include <openssl/ocsp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tls/certificate_info.h"
#include "tls/key_pair.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, SslFree<OCSP_CERTID_free>>;
using OcspClock = std::chrono::system_clock;
// Counts responses not stapled; shared with whoever shows the count.
using OcspRefusals = std::shared_ptr<std::atomic<std::uint64_t>>;

// The largest OCSP response taken, from a file or a responder; real ones
// are a few KiB.
inline constexpr std::size_t kMaxOcspResponse = 64 * 1024;

// A response proven to say "good" for a certificate: its DER bytes and the
// time it stops being valid (its next update; max() when it names none).
struct OcspStaple {
  std::string Der;
  OcspClock::time_point Expires;
};

// One certificate a listener serves, as OCSP sees it. Its staple is set by
// whoever loads or fetches responses and read by handshakes on any thread.
class OcspSubject {
 public:
  OcspSubject(std::string file, X509Ptr leaf, X509Ptr issuer, OcspCertIdPtr id, std::string responder,
              OcspRefusals refusals);

  const std::string& File() const { return file_; }
  // The http:// responder the certificate names; empty when none.
  const std::string& Responder() const { return responder_; }
  bool Serves(X509* certificate) const;
  X509* Leaf() const { return leaf_.get(); }
  // Without the issuer no response can be checked, nor a request made.
  bool HasIssuer() const { return issuer_ != nullptr; }

  // The DER request for the certificate's status; empty when it cannot be made.
  std::string Request() const;

  // Proves a DER response: a successful answer, signed by the issuer or a
  // responder it delegated to, naming this certificate as good, and valid
  // now. The error says what is wrong with it.
  Result<OcspStaple> Check(std::string_view der) const;
  // True when the response speaks about this certificate at all.
  bool Named(OCSP_BASICRESP* basic) const;

  // Staples `staple` from now on.
  void Use(OcspStaple staple);
  // What it staples now (Der empty: nothing).
  OcspStaple Current();
  // Hands the staple to the handshake; false when there is none valid now.
  // The first handshake to find it expired reports and counts that, naming `tunnel`.
  bool StapleTo(SSL* ssl, const std::string& tunnel);
  // Counts a response not taken; reports it once until one is taken.
  void Refuse(const std::string& tunnel, std::string_view source, const Error& err);

 private:
  std::string file_;
  X509Ptr leaf_;
  X509Ptr issuer_;
  OcspCertIdPtr id_;
  std::string responder_;
  OcspRefusals refusals_;
  std::mutex mutex_;
  OcspStaple staple_;  // Der empty: none
  // Reported since the last Use: a response refused, the staple expired.
  bool refusalReported_ = false;
  bool expiryReported_ = false;
};

// The responses a TLS listener staples, one per certificate, chosen per
// handshake for the certificate being served. Kept with the context, so a
// connection made before a reload keeps the responses it began with.
class OcspStaples {
 public:
  // The subjects of the listener's certificates (`described` names each);
  // issuers come from the rest of each chain or from the CA files. Each
  // response not stapled adds one to `refusals` (may be null).
  OcspStaples(std::string tunnel, const std::vector<TlsCertificate>& certificates,
              const std::vector<CertificateInfo>& described, std::span<const CertItem> caData,
              OcspRefusals refusals);

  // True when the responses are fetched from responders, not read from a file.
  bool Fetched() const { return fetched_; }
  void SetFetched() { fetched_ = true; }

  // Installs the staples in the context, which keeps them.
  static OcspStaples* Install(SSL_CTX* context, std::unique_ptr<OcspStaples> staples);

  // Takes a response loaded from `file` for the certificate it names, or
  // reports why it is not stapled.
  void Offer(std::string_view der, const std::string& file);

  // Staples, for each certificate both serve, what `previous` staples, so
  // that a reload does not leave handshakes without a staple until the
  // next fetch.
  void TakeOver(const OcspStaples& previous);

  const std::string& Tunnel() const { return tunnel_; }
  const std::vector<std::unique_ptr<OcspSubject>>& Subjects() const { return subjects_; }
  OcspSubject* Serving(X509* certificate) const;

 private:
  std::string tunnel_;
  std::vector<std::unique_ptr<OcspSubject>> subjects_;
  OcspRefusals refusals_;
  bool fetched_ = false;
};

// Fails when the bytes are not a DER OCSP response, whatever it says.
Error ParseOcspResponse(std::string_view der);

// Where a certificate's OCSP responder answers, from its http:// URL.
struct ResponderUrl {
  std::string Host;
  std::int64_t Port = 80;
  std::string Path;
};
Result<ResponderUrl> ParseResponderUrl(const std::string& url);

}  // namespace pellaquin
