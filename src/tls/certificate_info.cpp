#include "tls/certificate_info.h"

#include <openssl/x509.h>

#include <ctime>

#include "tls/ssl_handles.h"

namespace pellaquin {
namespace {


std::int64_t unixTime(const ASN1_TIME* asn1) {
  std::tm time{};
  if (ASN1_TIME_to_tm(asn1, &time) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&time));
}

}  // namespace

CertificateInfo DescribeCertificate(X509* certificate, std::string file) {
  return {std::move(file), SubjectText(certificate), unixTime(X509_get0_notAfter(certificate)),
          unixTime(X509_get0_notBefore(certificate))};
}

std::string SubjectText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace pellaquin
