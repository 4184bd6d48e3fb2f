#include "tls/tls_facts.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/certificate_info.h"
#include "tls/peer_verify.h"
#include "tls/ssl_handles.h"

namespace pellaquin {
namespace {

// Whether a check of ours ran on the certificate and it passed: the
// library's result alone says "OK" also where nothing was verified.
bool peerVerified(SSL* ssl) {
  const PeerCheck* check = InstalledPeerCheck(SSL_get_SSL_CTX(ssl));
  const bool checked = check ? check->VerifyChain || check->Pinned : SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE;
  return checked && SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace

TlsFacts ReadTlsFacts(SSL* ssl) {
  TlsFacts facts;
  facts.Version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.Cipher = SSL_CIPHER_get_name(cipher);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.ServerName = name;
  const unsigned char* alpn = nullptr;
  unsigned int alpnSize = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
  if (alpnSize > 0) facts.Alpn.assign(reinterpret_cast<const char*>(alpn), alpnSize);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    facts.PeerSubject = SubjectText(peer);
    facts.PeerVerified = peerVerified(ssl);
  }
  facts.Resumed = SSL_session_reused(ssl) == 1;
  return facts;
}

}  // namespace pellaquin
