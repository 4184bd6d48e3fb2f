#include "tls/ocsp_staples.h"

#include <openssl/http.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/status.h"
#include "tls/certificates.h"
#include "tls/context.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, SslFree<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, SslFree<OCSP_BASICRESP_free>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, SslFree<OCSP_REQUEST_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, SslFree<X509_STORE_free>>;
// The library's stack functions are macros, which a handle cannot name.
void freeStack(STACK_OF(X509)* stack) { sk_X509_free(stack); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), SslFree<freeStack>>;

// Clocks of responder and listener may differ by this much.
constexpr long kClockSkew = 300;

X509Ptr shared(X509* certificate) {
  X509_up_ref(certificate);
  return X509Ptr(certificate);
}

// The issuer of the leaf: the next certificate of its chain, else any
// later one or a CA file's certificate that signed it.
X509Ptr issuerOf(const TlsCertificate& certificate, std::span<const CertItem> caData) {
  X509* leaf = certificate.Chain.front().get();
  for (std::size_t i = 1; i < certificate.Chain.size(); ++i) {
    if (X509_check_issued(certificate.Chain[i].get(), leaf) == X509_V_OK) return shared(certificate.Chain[i].get());
  }
  for (const CertItem& item : caData) {
    for (X509Ptr& candidate : PoolCertificates(item.CertPem)) {
      if (X509_check_issued(candidate.get(), leaf) == X509_V_OK) return std::move(candidate);
    }
  }
  return nullptr;
}

// The first http:// OCSP responder of the certificate's Authority
// Information Access; the only scheme fetched.
std::string responderOf(X509* leaf) {
  std::string found;
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(leaf);
  for (int i = 0; i < sk_OPENSSL_STRING_num(urls) && found.empty(); ++i) {
    const std::string_view url = sk_OPENSSL_STRING_value(urls, i);
    if (url.starts_with("http://")) found = url;
  }
  X509_email_free(urls);
  return found;
}

Result<OcspResponsePtr> decodeResponse(std::string_view der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &data, static_cast<long>(der.size())));
  if (!response) return Fail(SslError("not a DER OCSP response"));
  return response;
}

Result<OcspBasicPtr> basicResponse(std::string_view der) {
  auto decoded = decodeResponse(der);
  if (!decoded) return Fail(decoded.error());
  const OcspResponsePtr& response = *decoded;
  const int status = OCSP_response_status(response.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Fail(Error(std::string("the responder answered ") + OCSP_response_status_str(status)));
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return Fail(SslError("no basic OCSP response"));
  return basic;
}

// The signature must come from the issuer itself or from a responder
// certificate the issuer signed for OCSP signing; nothing else is trusted,
// so an intermediate issuer anchors the chain on its own.
Error verifySigner(OCSP_BASICRESP* basic, X509* issuer) {
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  if (!store || !untrusted || X509_STORE_add_cert(store.get(), issuer) != 1 || !sk_X509_push(untrusted.get(), issuer)) {
    return SslError("out of memory");
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (OCSP_basic_verify(basic, untrusted.get(), store.get(), 0) <= 0) {
    return SslError("its signature does not verify against the issuer");
  }
  return {};
}

OcspClock::time_point timeOf(const ASN1_GENERALIZEDTIME* time) {
  std::tm parts{};
  if (!time) return OcspClock::time_point::max();
  if (ASN1_TIME_to_tm(time, &parts) != 1) return OcspClock::time_point::min();
  return OcspClock::from_time_t(timegm(&parts));
}

std::string issuerMissing(const std::string& file) {
  return "the issuer of " + file + " is in neither its file nor the CA files";
}

void count(const OcspRefusals& refusals) {
  if (refusals) refusals->fetch_add(1, std::memory_order_relaxed);
}

int stapleStatus(SSL* ssl, void* arg) {
  const auto& staples = *static_cast<const OcspStaples*>(arg);
  OcspSubject* subject = staples.Serving(SSL_get_certificate(ssl));
  return subject && subject->StapleTo(ssl, staples.Tunnel()) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

OcspSubject::OcspSubject(std::string file, X509Ptr leaf, X509Ptr issuer, OcspCertIdPtr id, std::string responder,
                         OcspRefusals refusals)
    : file_(std::move(file)), leaf_(std::move(leaf)), issuer_(std::move(issuer)), id_(std::move(id)),
      responder_(std::move(responder)), refusals_(std::move(refusals)) {}

bool OcspSubject::Serves(X509* certificate) const { return certificate && X509_cmp(certificate, leaf_.get()) == 0; }

std::string OcspSubject::Request() const {
  if (!id_) return {};
  OcspRequestPtr request(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_CERTID_dup(id_.get());
  if (!request || !id || !OCSP_request_add0_id(request.get(), id)) {
    OCSP_CERTID_free(id);
    return {};
  }
  unsigned char* der = nullptr;
  const int size = i2d_OCSP_REQUEST(request.get(), &der);
  if (size <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

bool OcspSubject::Named(OCSP_BASICRESP* basic) const { return id_ && OCSP_resp_find(basic, id_.get(), -1) >= 0; }

Result<OcspStaple> OcspSubject::Check(std::string_view der) const {
  auto basic = basicResponse(der);
  if (!basic) return Fail(basic.error());
  if (!issuer_) return Fail(Error(issuerMissing(file_)));
  if (Error err = verifySigner(basic->get(), issuer_.get())) return Fail(err);
  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  if (OCSP_resp_find_status(basic->get(), id_.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate) != 1) {
    return Fail(Error("it does not name " + file_));
  }
  if (status != V_OCSP_CERTSTATUS_GOOD) return Fail(Error(std::string("the certificate is ") + OCSP_cert_status_str(status)));
  const OcspClock::time_point expires = timeOf(nextUpdate);
  if (expires <= OcspClock::now()) return Fail(Error("it has expired"));
  if (OCSP_check_validity(thisUpdate, nextUpdate, kClockSkew, -1) != 1) return Fail(SslError("it is not valid yet"));
  return OcspStaple{std::string(der), expires};
}

void OcspSubject::Use(OcspStaple staple) {
  std::lock_guard lock(mutex_);
  staple_ = std::move(staple);
  refusalReported_ = expiryReported_ = false;
}

OcspStaple OcspSubject::Current() {
  std::lock_guard lock(mutex_);
  return staple_;
}

bool OcspSubject::StapleTo(SSL* ssl, const std::string& tunnel) {
  std::lock_guard lock(mutex_);
  if (staple_.Der.empty()) return false;
  if (staple_.Expires <= OcspClock::now()) {
    if (!std::exchange(expiryReported_, true)) {
      count(refusals_);
      Warn("Tunnel %s: the OCSP response for %s has expired; it is no longer stapled.", {tunnel, file_});
    }
    return false;
  }
  void* copy = OPENSSL_memdup(staple_.Der.data(), staple_.Der.size());
  if (!copy) return false;
  // The connection owns the copy from here on.
  SSL_set_tlsext_status_ocsp_resp(ssl, static_cast<unsigned char*>(copy), static_cast<long>(staple_.Der.size()));
  return true;
}

void OcspSubject::Refuse(const std::string& tunnel, std::string_view source, const Error& err) {
  count(refusals_);
  std::lock_guard lock(mutex_);
  if (std::exchange(refusalReported_, true)) return;
  Warn("Tunnel %s: the OCSP response from %s for %s is not used: %s.",
       {tunnel, std::string(source), file_, err.Message()});
}

OcspStaples::OcspStaples(std::string tunnel, const std::vector<TlsCertificate>& certificates,
                         const std::vector<CertificateInfo>& described, std::span<const CertItem> caData,
                         OcspRefusals refusals)
    : tunnel_(std::move(tunnel)), refusals_(std::move(refusals)) {
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    X509* leaf = certificates[i].Chain.front().get();
    X509Ptr issuer = issuerOf(certificates[i], caData);
    OcspCertIdPtr id(issuer ? OCSP_cert_to_id(nullptr, leaf, issuer.get()) : nullptr);
    subjects_.push_back(std::make_unique<OcspSubject>(described[i].File, shared(leaf), std::move(issuer), std::move(id),
                                                      responderOf(leaf), refusals_));
  }
}

OcspStaples* OcspStaples::Install(SSL_CTX* context, std::unique_ptr<OcspStaples> staples) {
  OcspStaples* kept = KeepWithContext(context, std::move(staples));
  SSL_CTX_set_tlsext_status_cb(context, stapleStatus);
  SSL_CTX_set_tlsext_status_arg(context, kept);
  return kept;
}

void OcspStaples::Offer(std::string_view der, const std::string& file) {
  auto basic = basicResponse(der);
  for (const auto& subject : subjects_) {
    if (!basic || !subject->Named(basic->get())) continue;
    auto staple = subject->Check(der);
    if (staple) return subject->Use(std::move(*staple));
    return subject->Refuse(tunnel_, file, staple.error());
  }
  std::string why = basic ? "it names none of the tunnel's certificates" : basic.error().Message();
  // A certificate without its issuer cannot be named by any response.
  const auto orphan = std::ranges::find_if(subjects_, [](const auto& subject) { return !subject->HasIssuer(); });
  if (basic && orphan != subjects_.end()) why = issuerMissing((*orphan)->File());
  count(refusals_);
  Warn("Tunnel %s: the OCSP response from %s is not used: %s.", {tunnel_, file, why});
}

Error ParseOcspResponse(std::string_view der) {
  auto decoded = decodeResponse(der);
  return decoded ? Error() : decoded.error();
}

Result<ResponderUrl> ParseResponderUrl(const std::string& url) {
  char *host = nullptr, *port = nullptr, *path = nullptr;
  int ssl = 0, number = 0;
  if (OSSL_HTTP_parse_url(url.c_str(), &ssl, nullptr, &host, &port, &number, &path, nullptr, nullptr) != 1 || ssl) {
    return Fail(Error("not an http:// URL"));
  }
  ResponderUrl parsed{host, number, path};
  OPENSSL_free(host);
  OPENSSL_free(port);
  OPENSSL_free(path);
  return parsed;
}

void OcspStaples::TakeOver(const OcspStaples& previous) {
  for (const auto& subject : subjects_) {
    OcspSubject* before = previous.Serving(subject->Leaf());
    OcspStaple staple = before ? before->Current() : OcspStaple{};
    if (!staple.Der.empty()) subject->Use(std::move(staple));
  }
}

OcspSubject* OcspStaples::Serving(X509* certificate) const {
  for (const auto& subject : subjects_) {
    if (subject->Serves(certificate)) return subject.get();
  }
  return nullptr;
}

}  // namespace pellaquin
