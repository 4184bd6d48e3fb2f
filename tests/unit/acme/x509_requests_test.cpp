/*
 * Builds a challenge certificate and a certificate request, then reads both back with OpenSSL to
 * see what a CA would find in them. The certificate goes through CertificateFromPem, which also
 * shows that its PEM text holds a matching key. The request is decoded from DER and checked for
 * its signature, its subject and the order of its alternative names.
 */
#include "acme/x509_requests.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "acme/jws.h"
#include "tls/digest.h"
#include "tls/ordered_certificates.h"

namespace pellaquin {
namespace {

bool hasHost(X509* certificate, const std::string& name) {
  // The flag keeps the subject's common name out of the match, so a name counts only if it is an
  // alternative name. Errors are negative, hence the comparison with 1.
  return X509_check_host(certificate, name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

TEST(ChallengeCertificatePem, CarriesTheNameAndTheCriticalDigestOfTheKeyAuthorization) {
  auto pem = ChallengeCertificatePem("www.example.test", "token.thumbprint");
  ASSERT_TRUE(pem);
  auto certificate = CertificateFromPem(*pem);  // the key belongs to the certificate
  ASSERT_TRUE(certificate) << certificate.error().Message();
  X509* leaf = certificate->Chain.front().get();
  EXPECT_TRUE(hasHost(leaf, "www.example.test"));
  EXPECT_FALSE(hasHost(leaf, "other.test"));
  // The 1 makes OpenSSL accept only the dotted form, not a registered name.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The search starts after the given index, so -1 covers the first extension too; a negative
  // result means that there is none.
  const int at = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* extension = X509_get_ext(leaf, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  // The value is the DER of an OCTET STRING of the SHA-256 digest.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  const std::string digest = Sha256("token.thumbprint");
  // 04 is the tag of an OCTET STRING and 20 its length in hexadecimal, the 32 bytes of the digest.
  const std::string expected = std::string("\x04\x20", 2) + digest;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
            expected);
}

TEST(CsrDer, NamesTheFirstAsSubjectAndEveryOneAsAltName) {
  auto key = GenerateKey(AcmeKeyType::Rsa);
  ASSERT_TRUE(key);
  auto der = CsrDer({"www.example.test", "example.test"}, key->get());
  ASSERT_TRUE(der);
  // d2i_X509_REQ moves the pointer past what it has read, so it gets a variable of its own.
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &data, static_cast<long>(der->size()));
  ASSERT_NE(request, nullptr);
  // A request is signed with the key it carries, so the key that made it must verify it.
  EXPECT_EQ(X509_REQ_verify(request, key->get()), 1);
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(request), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=www.example.test");
  // This returns a new stack that belongs to the caller; it is freed below together with its
  // elements.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  const int at = X509v3_get_ext_by_NID(extensions, NID_subject_alt_name, -1);
  ASSERT_GE(at, 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, at)));
  // The count comes first because text(0) and text(1) read the entries without a check.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const auto text = [&](int i) {
    const ASN1_IA5STRING* name = sk_GENERAL_NAME_value(names, i)->d.dNSName;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)), ASN1_STRING_length(name));
  };
  EXPECT_EQ(text(0), "www.example.test");
  EXPECT_EQ(text(1), "example.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

}  // namespace
}  // namespace pellaquin
