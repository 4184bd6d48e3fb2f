#include "tls/ordered_certificates.h"

#include <openssl/x509.h>

#include "base/path.h"

namespace pellaquin {

std::shared_ptr<const TlsCertificate> OrderedCertificate::Current() const {
  std::lock_guard lock(mutex_);
  if (current_ && X509_cmp_current_time(X509_get0_notAfter(current_->Chain.front().get())) < 0) return nullptr;
  return current_;
}

CertificateInfo OrderedCertificate::Info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void OrderedCertificate::Use(TlsCertificate certificate) {
  CertificateInfo info = DescribeCertificate(certificate.Chain.front().get(), "acme:" + names_.front());
  auto shared = std::make_shared<const TlsCertificate>(std::move(certificate));
  std::lock_guard lock(mutex_);
  current_ = std::move(shared);
  info_ = std::move(info);
}

OrderedCertificate::OrderStatus OrderedCertificate::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void OrderedCertificate::NoteOrder(bool issued) {
  std::lock_guard lock(mutex_);
  ++(issued ? status_.Succeeded : status_.Failed);
}

void OrderedCertificate::SetNextAttempt(std::int64_t unixTime) {
  std::lock_guard lock(mutex_);
  status_.NextAttempt = unixTime;
}

Result<TlsCertificate> CertificateFromPem(std::string_view pem) {
  const auto key = pem.find("-----BEGIN PRIVATE KEY-----");
  if (key == std::string_view::npos) return Fail(Error("no private key"));
  return X509KeyPair(pem.substr(0, key), pem.substr(key), "");
}

std::string ChallengeFile(const std::string& dir, const std::string& name) { return path::Join(dir, name + ".pem"); }

}  // namespace pellaquin
