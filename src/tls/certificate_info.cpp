/*
 * Reduces an OpenSSL certificate to plain strings and Unix seconds, so what is kept no longer
 * depends on the X509 object.
 */
#include "tls/certificate_info.h"

#include <openssl/x509.h>

#include <ctime>

#include "tls/ssl_handles.h"

namespace pellaquin {

std::int64_t UnixTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  // The parts are in GMT, hence timegm; mktime would shift the result by the machine's local
  // offset.
  return static_cast<std::int64_t>(::timegm(&parts));
}

CertificateInfo DescribeCertificate(X509* certificate, std::string file) {
  return {std::move(file), SubjectText(certificate), UnixTime(X509_get0_notAfter(certificate)),
          UnixTime(X509_get0_notBefore(certificate))};
}

std::string SubjectText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied before it is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace pellaquin
