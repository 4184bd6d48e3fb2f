/*
 * Collects what a completed handshake settled, as plain values for logging and for a PROXY header.
 * Both readers query the same SSL object without changing it, and the certificates they look at
 * are borrowed from it, so nothing is freed here but one converted name. Values the library may
 * report as null are tested before they become strings.
 */
#include "tls/tls_facts.h"

#include <openssl/ssl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "tls/certificate_info.h"
#include "tls/certificate_names.h"
#include "tls/peer_verify.h"
#include "tls/ssl_handles.h"

namespace pellaquin {
namespace {

// Whether a check of ours ran on the certificate and it passed: the
// library's result alone says "OK" also where nothing was verified.
bool peerVerified(SSL* ssl) {
  const PeerCheck* check = InstalledPeerCheck(SSL_get_SSL_CTX(ssl));
  // An installed check decides by its own settings; the context's verify mode counts only without
  // one. So a check with neither VerifyChain nor Pinned yields false, even when the library's
  // result is X509_V_OK.
  const bool checked = check ? check->VerifyChain || check->Pinned : SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE;
  return checked && SSL_get_verify_result(ssl) == X509_V_OK;
}

std::string commonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Searching from -1 starts at the first entry, so of several common names the first is taken.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* text = nullptr;
  // Converts from whatever string type the certificate uses into a newly allocated buffer, which
  // must go back through OPENSSL_free. A negative size means that nothing was converted.
  const int size = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (size < 0) return {};
  std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  OPENSSL_free(text);
  return name;
}

std::string shortName(int nid) {
  const char* name = OBJ_nid2sn(nid);
  return name ? name : "";
}

std::string keyAlgorithm(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const char* family = type == EVP_PKEY_RSA ? "RSA" : type == EVP_PKEY_EC ? "EC" : type == EVP_PKEY_DSA ? "DSA" : nullptr;
  // Other types have a single size, which their name already says ("ED25519").
  if (!family) return shortName(type);
  return family + std::to_string(EVP_PKEY_get_bits(key));
}

}  // namespace

CertificateFacts ReadCertificateFacts(SSL* ssl) {
  CertificateFacts facts;
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    facts.PeerCommonName = commonName(peer);
    facts.PeerInSession = true;
    // In a resumed session the peer certificate comes from the session, not from this handshake.
    facts.PeerOnConnection = SSL_session_reused(ssl) != 1;
  }
  if (X509* own = SSL_get_certificate(ssl)) {
    // This is the algorithm the issuer signed with, independent of the certificate's own key: an
    // EC P-256 certificate signed by an RSA issuer can give "RSA-SHA256" here and "EC256" below.
    facts.SignatureAlgorithm = shortName(X509_get_signature_nid(own));
    if (EVP_PKEY* key = X509_get0_pubkey(own)) facts.KeyAlgorithm = keyAlgorithm(key);
  }
  return facts;
}

TlsFacts ReadTlsFacts(SSL* ssl) {
  TlsFacts facts;
  facts.Version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.Cipher = SSL_CIPHER_get_name(cipher);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.ServerName = name;
  const unsigned char* alpn = nullptr;
  unsigned int alpnSize = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
  // The protocol name is not null-terminated, so its length must be passed along.
  if (alpnSize > 0) facts.Alpn.assign(reinterpret_cast<const char*>(alpn), alpnSize);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    facts.PeerSubject = SubjectText(peer);
    facts.PeerVerified = peerVerified(ssl);
    const PeerCheck* check = InstalledPeerCheck(SSL_get_SSL_CTX(ssl));
    if (check && check->Allow) facts.PeerUris = UriNamesText(peer);
  }
  facts.Resumed = SSL_session_reused(ssl) == 1;
  return facts;
}

std::string_view TlsLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace pellaquin
