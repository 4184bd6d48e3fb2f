#pragma once

#include <cstdint>
#include <string>

// The library's certificate type, without its headers.
typedef struct x509_st X509;

namespace pellaquin {

// A certificate a tunnel loaded, as the metrics show its expiry.
struct CertificateInfo {
  std::string File;           // the certificate file as configured
  std::string Subject;        // RFC 2253
  std::int64_t NotAfter = 0;  // Unix time
  std::int64_t NotBefore = 0;
};

CertificateInfo DescribeCertificate(X509* certificate, std::string file);

// The certificate's subject as RFC 2253 writes it; "" when it cannot be printed.
std::string SubjectText(X509* certificate);

}  // namespace pellaquin
