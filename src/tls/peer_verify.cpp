/*
 * Decides during the TLS handshake whether the peer's certificate is acceptable, and afterwards
 * explains why a handshake failed. InstallPeerCheck ties a PeerCheck to the context, and checkPeer
 * applies it: chain first, then pin, then revocation and names. A refusal returns 0 and leaves its
 * traces on the SSL object, in two ex_data slots and the verify result. HandshakeFailure reads
 * those traces later, so the writing and the reading side must change together.
 */
#include "tls/peer_verify.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include "tls/certificate_info.h"
#include "tls/certificate_names.h"
#include "tls/context.h"
#include "tls/pem.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

// The SSL slot where a failed check of ours leaves its failure text.
int pinFailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The certificate a names or revocation rule refused, for the record.
int rejectedIndex() {
  // The slot owns one reference, dropped here when the SSL is freed; X509_free accepts null, so an
  // unused slot needs no special case.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* object, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(object)); });
  return index;
}

SSL* sslOf(X509_STORE_CTX* store) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

void keepRejected(SSL* ssl, X509* certificate) {
  // Take the new reference before freeing the old one, as both may be the same certificate.
  // SSL_set_ex_data does not free what it overwrites.
  X509_up_ref(certificate);
  X509_free(static_cast<X509*>(SSL_get_ex_data(ssl, rejectedIndex())));
  SSL_set_ex_data(ssl, rejectedIndex(), certificate);
}

// Each certificate of the verified chain against the list of its issuer.
bool chainRevoked(X509_STORE_CTX* store, const RevocationLists& lists) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  // The chain runs from the peer's certificate up, each followed by its issuer. Three certificates
  // give the pairs (0,1) and (1,2); the last has no issuer after it and is not looked up.
  for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
    if (lists.Revoked(sk_X509_value(chain, i), sk_X509_value(chain, i + 1))) return true;
  }
  return false;
}

// The rules that decide who the peer may be, on its verified chain: 1 when
// they take it.
int checkIdentity(X509_STORE_CTX* store, const PeerCheck& check) {
  X509* own = X509_STORE_CTX_get0_cert(store);
  // Revocation goes before names, so a revoked certificate is counted and reported as revoked even
  // when its names would fail too.
  if (check.Crls && chainRevoked(store, *check.Crls)) {
    if (check.Revocations) check.Revocations->fetch_add(1, std::memory_order_relaxed);
    keepRejected(sslOf(store), own);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  if (!check.Allow || Admits(*check.Allow, NamesOf(own))) return 1;
  SSL* ssl = sslOf(store);
  keepRejected(ssl, own);
  // The slot holds a pointer into the PeerCheck, not a copy, so the check must outlive the SSL.
  SSL_set_ex_data(ssl, pinFailureIndex(), const_cast<char*>(check.AllowFailureText.c_str()));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool pinnedInCaData(std::string_view der, std::span<const CertItem> caData) {
  for (const CertItem& item : caData) {
    std::string_view rest = item.CertPem;
    // DecodePem moves rest past each block it returns, which is what ends this loop. The block's
    // type is not compared, only its bytes.
    while (const auto block = DecodePem(rest)) {
      if (block->Bytes == der) return true;
    }
  }
  return false;
}

std::vector<std::string> presentedCertificates(X509_STORE_CTX* store) {
  std::vector<std::string> ders;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be freed once copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(sk_X509_value(chain, i), &der);
    if (size <= 0) continue;
    ders.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  return ders;
}

int checkPeer(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const PeerCheck*>(arg);
  bool verified = false;
  if (check->VerifyChain) {
    // The installed callback replaces the library's own verification, so the chain is only built
    // and checked if this call is made. On failure it has already set the store's error.
    if (X509_verify_cert(store) <= 0) return 0;
    verified = true;
  }
  if (check->Pinned && verifyPinnedCert(presentedCertificates(store), verified, check->CAData, check->FailureText)) {
    SSL_set_ex_data(sslOf(store), pinFailureIndex(), const_cast<char*>(check->FailureText.c_str()));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Revocation needs the issuers that X509_verify_cert put in the chain, so the identity rules run
  // only after it succeeded.
  return verified ? checkIdentity(store, *check) : 1;
}

}  // namespace

Error verifyPinnedCert(const std::vector<std::string>& presented, bool chainVerified,
                       std::span<const CertItem> caData, std::string_view failureText) {
  // The handshake proves possession of the first certificate's key only; a peer can append others
  // it merely copied. Three presented certificates thus count as 1 when unverified and 3 when
  // verified; none gives 0 and fails.
  const std::size_t taking = chainVerified ? presented.size() : std::min<std::size_t>(presented.size(), 1);
  for (std::size_t i = 0; i < taking; ++i) {
    if (pinnedInCaData(presented[i], caData)) return {};
  }
  return Error(std::string(failureText));
}

void PeerCheck::AddIdentityRules(const std::optional<AllowRules>& allow, std::string failureText,
                                 std::span<const CertItem> crls, std::span<const CertItem> cas,
                                 const std::string& tunnel, RevokedCount revocations) {
  Allow = allow;
  AllowFailureText = std::move(failureText);
  if (crls.empty()) return;
  Crls = RevocationLists::Build(crls, cas, tunnel);
  Revocations = std::move(revocations);
}

bool PeerCheck::TakesAlone(X509* certificate) const {
  // A refusal here is not added to Revocations; only checkIdentity counts.
  if (Crls && Crls->Revoked(certificate, nullptr)) return false;
  return !Allow || Admits(*Allow, NamesOf(certificate));
}

void InstallPeerCheck(SSL_CTX* context, PeerCheck check) {
  pinFailureIndex();  // allocated before any handshake can race for it
  rejectedIndex();
  PeerCheck* kept = KeepWithContext(context, std::make_unique<PeerCheck>(std::move(check)));
  SSL_CTX_set_cert_verify_callback(context, checkPeer, kept);
}

const PeerCheck* InstalledPeerCheck(const SSL_CTX* context) { return KeptWithContext<PeerCheck>(context); }

// A server that requires a certificate refuses a client without one.
bool certificateMissing(SSL* ssl) {
  // Peeking leaves the error queued for the message that HandshakeFailure builds next.
  const unsigned long error = ERR_peek_error();
  return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE &&
         SSL_is_server(ssl);
}

// A certificate our rules refused: what the record shows of it.
TlsFailure rejectedBy(SSL* ssl, Error err) {
  TlsFailure failure{std::move(err), true};
  // Only checkIdentity keeps a certificate, so after a pin or chain failure both texts stay empty.
  if (auto* rejected = static_cast<X509*>(SSL_get_ex_data(ssl, rejectedIndex()))) {
    failure.PeerSubject = SubjectText(rejected);
    failure.PeerUris = UriNamesText(rejected);
  }
  return failure;
}

TlsFailure HandshakeFailure(SSL* ssl, int reason) {
  if (const auto* pinFailure = static_cast<const char*>(SSL_get_ex_data(ssl, pinFailureIndex()))) {
    ERR_clear_error();
    return rejectedBy(ssl, Error(pinFailure));
  }
  const long verifyResult = SSL_get_verify_result(ssl);
  // Without SSL_VERIFY_PEER a bad verify result does not stop a client's handshake, so it cannot
  // be given as the cause.
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && verifyResult != X509_V_OK) {
    ERR_clear_error();
    return rejectedBy(ssl, Error(std::string("x509: ") + X509_verify_cert_error_string(verifyResult)));
  }
  if (reason == SSL_ERROR_SSL) {
    const bool missing = certificateMissing(ssl);
    return {SslError("tls"), missing};
  }
  // Copied first because later calls may change errno.
  const int err = errno;
  ERR_clear_error();
  if (reason == SSL_ERROR_SYSCALL && err != 0) return {Error::System("tls: handshake", "", err)};
  return {Error("EOF")};  // the peer closed the connection during the handshake
}

}  // namespace pellaquin
