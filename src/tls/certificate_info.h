#pragma once

#include <cstdint>
#include <string>

// The library's certificate and time types, without its headers.
typedef struct x509_st X509;
typedef struct asn1_string_st ASN1_TIME;

namespace pellaquin {

// A certificate a tunnel loaded, as the metrics show its expiry.
struct CertificateInfo {
  std::string File;           // the certificate file as configured
  std::string Subject;        // RFC 2253
  std::int64_t NotAfter = 0;  // Unix time
  std::int64_t NotBefore = 0;
};

CertificateInfo DescribeCertificate(X509* certificate, std::string file);

// An ASN.1 time as Unix time; 0 when it is absent or cannot be read.
std::int64_t UnixTime(const ASN1_TIME* time);

// The certificate's subject as RFC 2253 writes it; "" when it cannot be printed.
std::string SubjectText(X509* certificate);

}  // namespace pellaquin
