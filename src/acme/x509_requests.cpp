/*
 * Builds the two signed X.509 objects that an ACME order needs: a signing request under the
 * caller's key, and a short-lived challenge certificate under a key made for it alone. Both take
 * their subject and alternative names from the same helpers, and both are signed last, because the
 * signature covers everything set before it. OpenSSL objects sit in owning handles, so an early
 * return frees them; the raw DER buffers are freed by hand.
 */
#include "acme/x509_requests.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "acme/jws.h"
#include "tls/digest.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

using X509ReqPtr = std::unique_ptr<X509_REQ, SslFree<X509_REQ_free>>;
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION) * list) {
                                        // Frees the extensions along with the list, so whatever is
                                        // pushed must have no other owner.
                                        sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
                                      })>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, SslFree<X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, SslFree<ASN1_OCTET_STRING_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, SslFree<ASN1_OBJECT_free>>;

// id-pe-acmeIdentifier
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

std::string altNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "DNS:" : ",DNS:") + name;
  return text;
}

// The first -1 takes the length from the terminating null, the second appends the entry at the
// end, and 0 starts a new name component.
bool setSubject(X509_NAME* subject, const std::string& name) {
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                    -1, -1, 0) == 1;
}

// Null when OpenSSL cannot build the extension from the text; both callers check for it.
ExtensionPtr altNamesExtension(const std::vector<std::string>& names, X509V3_CTX* context) {
  return ExtensionPtr(X509V3_EXT_conf_nid(nullptr, context, NID_subject_alt_name, altNames(names).c_str()));
}

// The extension's value: an OCTET STRING of the digest, itself DER inside the extension's OCTET STRING.
ExtensionPtr acmeIdentifier(const std::string& keyAuthorization) {
  const std::string digest = Sha256(keyAuthorization);
  OctetsPtr inner(ASN1_OCTET_STRING_new());
  if (!inner || ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                                      static_cast<int>(digest.size())) != 1) {
    return ExtensionPtr();
  }
  unsigned char* der = nullptr;
  // The 32-byte digest becomes 34 bytes here: 04, 20 (hexadecimal for 32), then the digest. These
  // bytes are the content of the outer string.
  const int size = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (size <= 0) return ExtensionPtr();
  OctetsPtr value(ASN1_OCTET_STRING_new());
  // The outcome is kept, not acted on at once, so that `der` is freed on success and failure
  // alike.
  const bool set = value && ASN1_OCTET_STRING_set(value.get(), der, size) == 1;
  OPENSSL_free(der);
  ObjectPtr oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  if (!set || !oid) return ExtensionPtr();
  // The 1 marks the extension critical. The object identifier and the value are copied into it, so
  // the handles still free their own.
  return ExtensionPtr(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
}

Result<std::string> pemOf(X509* certificate, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return Fail(SslError("challenge: write"));
  const std::string pem = BioText(bio.get());
  auto keyPem = PrivateKeyPem(key);
  if (!keyPem) return Fail(keyPem.error());
  return pem + *keyPem;
}

}  // namespace

Result<std::string> CsrDer(const std::vector<std::string>& names, EVP_PKEY* key) {
  X509ReqPtr request(X509_REQ_new());
  // The emptiness test has to precede front(), which is undefined on an empty vector.
  if (!request || names.empty() || !setSubject(X509_REQ_get_subject_name(request.get()), names.front())) {
    return Fail(SslError("csr: subject"));
  }
  X509V3_CTX context;
  X509V3_set_ctx(&context, nullptr, nullptr, request.get(), nullptr, 0);
  ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
  ExtensionPtr alt = altNamesExtension(names, &context);
  if (!extensions || !alt || !sk_X509_EXTENSION_push(extensions.get(), alt.get())) return Fail(SslError("csr: names"));
  // A successful push hands the extension to the list. Releasing it earlier would leak it if the
  // push failed; not releasing it would free it twice.
  alt.release();
  // Signing returns the signature's length, not 1, hence the different comparison.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return Fail(SslError("csr: sign"));
  }
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(request.get(), &der);
  if (size <= 0) return Fail(SslError("csr: encode"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

Result<std::string> ChallengeCertificatePem(const std::string& name, const std::string& keyAuthorization) {
  auto key = GenerateKey(AcmeKeyType::Ecdsa);
  if (!key) return Fail(key.error());
  X509Ptr certificate(X509_new());
  // Version 2 is how X.509 encodes v3, which extensions require. Validity starts an hour back, so
  // a verifier whose clock is somewhat slow still accepts it, and ends after seven days. The
  // issuer is copied from the subject, so the subject must be set first.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600) ||
      !setSubject(X509_get_subject_name(certificate.get()), name) ||
      X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1 ||
      X509_set_pubkey(certificate.get(), key->get()) != 1) {
    return Fail(SslError("challenge: certificate"));
  }
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  const ExtensionPtr alt = altNamesExtension({name}, &context);
  const ExtensionPtr identifier = acmeIdentifier(keyAuthorization);
  // Unlike the list in CsrDer, the certificate takes copies, so both handles keep their extensions
  // and nothing is released.
  if (!alt || !identifier || X509_add_ext(certificate.get(), alt.get(), -1) != 1 ||
      X509_add_ext(certificate.get(), identifier.get(), -1) != 1 ||
      X509_sign(certificate.get(), key->get(), EVP_sha256()) <= 0) {
    return Fail(SslError("challenge: certificate"));
  }
  // The key is destroyed on return; the PEM text carries it onward.
  return pemOf(certificate.get(), key->get());
}

}  // namespace pellaquin
