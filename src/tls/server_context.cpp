#include "tls/server_context.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include "base/status.h"
#include "base/text.h"
#include "tls/ca_pool.h"
#include "tls/key_pair.h"
#include "platform/file.h"
#include "tls/ocsp_staples.h"
#include "tls/ordered_certificates.h"
#include "tls/peer_verify.h"
#include "tls/pem.h"
#include "tls/resumption_rules.h"
#include "tls/ssl_error.h"
#include "tls/ticket_keys.h"

namespace pellaquin {
namespace {

// The verify mode and the chain check of a client-authentication mode.
struct ClientAuthMode {
  int verifyMode;
  bool verifyChain;
};

ClientAuthMode clientAuthMode(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::Request: return {SSL_VERIFY_PEER, false};
    case ClientAuth::Any: return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false};
    case ClientAuth::Optional: return {SSL_VERIFY_PEER, true};
    case ClientAuth::Required: return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true};
    case ClientAuth::None:
    case ClientAuth::Unknown: break;
  }
  return {SSL_VERIFY_NONE, false};
}

// The server name the client asked for, or "" (RFC 6066 server_name list).
std::string requestedName(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) || size < 5) return "";
  const std::size_t listSize = (std::size_t{data[0]} << 8) | data[1];
  if (listSize + 2 > size || data[2] != TLSEXT_NAMETYPE_host_name) return "";
  const std::size_t nameSize = (std::size_t{data[3]} << 8) | data[4];
  if (nameSize + 5 > size) return "";
  return std::string(reinterpret_cast<const char*>(data + 5), nameSize);
}

// The signature algorithms the client accepts; empty when it did not say.
std::vector<std::uint16_t> signatureAlgorithms(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<std::uint16_t> algorithms;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &size) || size < 2) return algorithms;
  const std::size_t listSize = std::min(size - 2, (std::size_t{data[0]} << 8) | data[1]);
  for (std::size_t i = 2; i + 1 < listSize + 2; i += 2) algorithms.push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
  return algorithms;
}

bool keyAllowed(const TlsCertificate& certificate, const std::vector<std::uint16_t>& algorithms) {
  if (algorithms.empty()) return true;
  const int type = EVP_PKEY_get_base_id(certificate.Key.get());
  return std::any_of(algorithms.begin(), algorithms.end(), [type](std::uint16_t a) {
    const unsigned hash = a >> 8, sig = a & 0xFF;
    switch (type) {
      case EVP_PKEY_RSA: return (sig == 0x01 && hash >= 0x04 && hash <= 0x06) || (a >= 0x0804 && a <= 0x0806);
      case EVP_PKEY_EC: return sig == 0x03 && hash >= 0x04 && hash <= 0x06;
      case EVP_PKEY_ED25519: return a == 0x0807;
      default: return true;
    }
  });
}

bool nameMatches(const TlsCertificate& certificate, const std::string& name) {
  if (name.empty()) return true;
  X509* leaf = certificate.Chain.front().get();
  return X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

using Certificates = std::vector<TlsCertificate>;

// The first certificate that suits the client's hello, else the first.
const TlsCertificate& choose(const std::vector<const TlsCertificate*>& certs, SSL* ssl) {
  const std::string name = requestedName(ssl);
  const auto algorithms = signatureAlgorithms(ssl);
  for (const TlsCertificate* cert : certs) {
    if (nameMatches(*cert, name) && keyAllowed(*cert, algorithms)) return *cert;
  }
  return *certs.front();
}

// What a listener with several certificates, or ordered ones, chooses
// among at each handshake: the files' certificates, then those issued so far.
struct CertificateChoice {
  Certificates fixed;
  AcmeListening acme;
  SslCtxPtr challenge;  // presents challenge certificates; null without ordered ones
};

// A challenge certificate is a few hundred bytes.
constexpr std::size_t kMaxChallengeFile = 64 << 10;

// A CA validating a name offers the validation protocol and nothing else.
bool offersOnlyAcme(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &size)) return false;
  return size == 3 + kAcmeAlpn.size() && ((data[0] << 8) | data[1]) == static_cast<int>(size - 2) &&
         data[2] == kAcmeAlpn.size() && std::string_view(reinterpret_cast<const char*>(data + 3), data[2]) == kAcmeAlpn;
}

bool isOrderedName(const AcmeListening& acme, const std::string& name) {
  return std::ranges::any_of(acme.Certificates, [&](const auto& ordered) {
    return std::ranges::find(ordered->Names(), name) != ordered->Names().end();
  });
}

// The challenge certificate for a name of this listener's being validated
// now, by this process or another sharing the storage; any other
// validation handshake is refused.
int answerChallenge(SSL* ssl, const CertificateChoice& choice, int* alert) {
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  const std::string name = AsciiLower(requestedName(ssl));
  if (name.empty() || !isOrderedName(choice.acme, name)) return SSL_CLIENT_HELLO_ERROR;
  auto text = ReadFile(ChallengeFile(choice.acme.ChallengeDir, name), kMaxChallengeFile);
  if (!text) return SSL_CLIENT_HELLO_ERROR;
  auto certificate = CertificateFromPem(*text);
  if (!certificate || !SSL_set_SSL_CTX(ssl, choice.challenge.get()) || !UseCertificate(ssl, *certificate)) {
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Each handshake takes the first certificate that suits the client's hello:
// its server name and the key types its algorithms allow. Without any
// (none issued yet) the handshake fails.
int chooseCertificate(SSL* ssl, int* alert, void* arg) {
  const auto& choice = *static_cast<const CertificateChoice*>(arg);
  if (choice.challenge && offersOnlyAcme(ssl)) return answerChallenge(ssl, choice, alert);
  std::vector<std::shared_ptr<const TlsCertificate>> issued;  // held while chosen from
  std::vector<const TlsCertificate*> candidates;
  for (const TlsCertificate& cert : choice.fixed) candidates.push_back(&cert);
  for (const auto& ordered : choice.acme.Certificates) {
    if (auto current = ordered->Current()) candidates.push_back(issued.emplace_back(std::move(current)).get());
  }
  if (candidates.empty()) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return UseCertificate(ssl, choose(candidates, ssl)) ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
}

int selectAcmeProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                       unsigned int offeredLength, void*) {
  static const std::string wire = static_cast<char>(kAcmeAlpn.size()) + std::string(kAcmeAlpn);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()), offered, offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The context a validation handshake moves to: it agrees on the validation protocol.
Result<SslCtxPtr> challengeContext() {
  auto context = NewContext(true, TlsSettings{});
  if (!context) return context;
  SSL_CTX_set_alpn_select_cb(context->get(), selectAcmeProtocol, nullptr);
  return context;
}

// A listener with "acme" entries starts without a certificate until one is issued.
Error useCertificates(SSL_CTX* context, Certificates certs, const AcmeListening& acme, bool ordered) {
  if (certs.empty() && !ordered) return Error("tls: no server certificate loaded");
  if (certs.size() > 1 || ordered) {
    auto choice = std::make_unique<CertificateChoice>(CertificateChoice{std::move(certs), acme, nullptr});
    if (!acme.Certificates.empty()) {
      auto challenge = challengeContext();
      if (!challenge) return challenge.error();
      choice->challenge = std::move(*challenge);
    }
    const CertificateChoice* kept = KeepWithContext(context, std::move(choice));
    SSL_CTX_set_client_hello_cb(context, chooseCertificate, const_cast<CertificateChoice*>(kept));
    return {};
  }
  if (!UseCertificate(context, certs.front())) return SslError("tls: server certificate");
  return {};
}

Certificates loadCertificates(std::span<const CertKeyPair> pairs, std::vector<CertificateInfo>& described) {
  Certificates loaded;
  for (const CertKeyPair& pair : pairs) {
    if (pair.Acme.IsSet()) continue;  // ordered at run time
    auto certificate = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (!certificate) {
      WarnError(certificate.error(), "Failed to load server certificate: %s.", {pair.CertFile});
      continue;
    }
    described.push_back(DescribeCertificate(certificate->Chain.front().get(), pair.CertFile));
    loaded.push_back(std::move(*certificate));
  }
  return loaded;
}

// Settings that look like access control but leave clients unchecked are
// honoured, as files may rely on them, but never silently.
void warnUncheckedClients(const ListenKeys& listen, const std::string& name) {
  if (listen.Auth == ClientAuth::Unknown) {
    Warn("Tunnel %s client-auth %q is not a known mode: no client certificate will be requested.",
         {name, listen.AuthKeyword});
  }
  const bool asks = clientAuthMode(listen.Auth).verifyMode != SSL_VERIFY_NONE;
  if (listen.Verify == ClientVerify::Pinned && !asks) {
    Warn("Tunnel %s requests no client certificate: the client-verify \"cert\" pin check is inactive.", {name});
  } else if (listen.Verify == ClientVerify::Unknown) {
    Warn("Tunnel %s client-verify %q is not \"cert\": the pin check is inactive.", {name, listen.VerifyKeyword});
  }
}

// What sessions of this listener remember of its rules: a ticket of a
// listener with other rules never resumes here.
std::string rulesText(const ListenKeys& listen, std::span<const CertItem> crls) {
  std::string text = listen.Allow ? RulesText(*listen.Allow) : std::string();
  for (const CertItem& crl : crls) text += "crl\t" + crl.CertFile + '\n';
  return text;
}

void setClientAuthentication(SSL_CTX* context, const TunnelKeys& tunnel, const SideMaterial& side,
                             RevokedCount revocations) {
  const ListenKeys& listen = tunnel.Listen;
  const std::span<const CertItem> caData = side.CAs;
  const ClientAuthMode mode = clientAuthMode(listen.Auth);
  if (!caData.empty()) {
    for (const std::string& path : UseCaPool(context, caData, true)) {
      Warn("Falied to load CA certificate file: %s.", {path});
    }
  } else {
    SSL_CTX_set_default_verify_paths(context);
  }
  if (mode.verifyMode == SSL_VERIFY_NONE) return;
  PeerCheck check;
  check.VerifyChain = mode.verifyChain;
  int verifyMode = mode.verifyMode;
  if (listen.Verify == ClientVerify::Pinned) {
    check.Pinned = true;
    check.CAData.assign(caData.begin(), caData.end());
    check.FailureText = "Failed to verify client certificate";
    // The library skips the check for a client without a certificate; that client must fail it.
    verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  check.AddIdentityRules(listen.Allow, "Client certificate matches no allow rule", side.Crls, side.CAs, tunnel.Name,
                         std::move(revocations));
  SSL_CTX_set_verify(context, verifyMode, nullptr);
  InstallPeerCheck(context, std::move(check));
  InstallResumptionRules(context, rulesText(listen, side.Crls));
}

// Sessions are resumed only where they began: the context names the
// listener and everything that decides which clients it lets in, so a
// session never carries a client past a check it did not pass. Without it
// the library refuses to resume sessions of authenticated clients. A shared
// ticket-keys file says that listeners elsewhere (other processes, other
// ports behind one balancer) are the same service: their address is left
// out, what decides which clients get in stays. A tunnel answering a set
// of names on a shared address names them too.
Error setSessionContext(SSL_CTX* context, const ListenKeys& listen, std::span<const CertItem> caData) {
  const SocketAddress& address = listen.Socket.Address;
  std::string identity = listen.SharedTicketKeys ? std::string() : address.Host + '\n' + std::to_string(address.GivenPort);
  identity += '\n' + listen.AuthKeyword + '\n' + listen.VerifyKeyword;
  for (const CertItem& item : caData) identity += '\n' + item.CertPem;
  // Tunnels sharing an address by name are services of their own.
  for (const std::string& name : listen.ServerNames) identity += "\nname " + name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static_assert(sizeof digest <= SSL_MAX_SID_CTX_LENGTH);
  if (SSL_CTX_set_session_id_context(context, digest, sizeof digest) != 1) return SslError("tls: session context");
  return {};
}

// Staples OCSP responses when the listener asks for them: the file's from
// now on, fetched ones once the tunnel layer has them.
OcspStaples* useOcsp(SSL_CTX* context, const TunnelKeys& tunnel, const TunnelMaterial& material,
                     const Certificates& certificates, const std::vector<CertificateInfo>& described,
                     OcspRefusals refusals) {
  const ListenKeys& listen = tunnel.Listen;
  if (listen.Ocsp == OcspSource::None || certificates.empty()) return nullptr;
  auto staples =
      std::make_unique<OcspStaples>(tunnel.Name, certificates, described, material.Listen.CAs, std::move(refusals));
  if (listen.Ocsp == OcspSource::Fetch) staples->SetFetched();
  if (material.OcspData) staples->Offer(DecodeBase64(*material.OcspData).value_or(std::string()), listen.OcspFile);
  return OcspStaples::Install(context, std::move(staples));
}

}  // namespace

std::expected<std::unique_ptr<ServerTls>, ServerTlsFailure> ServerTls::Build(const TunnelKeys& tunnel,
                                                                             const TunnelMaterial& material,
                                                                             OcspRefusals ocspRefusals,
                                                                             RevokedCount revocations,
                                                                             const AcmeListening& acme) {
  const ListenKeys& listen = tunnel.Listen;
  std::vector<CertificateInfo> described;
  Certificates certificates = loadCertificates(material.Listen.Certs, described);

  TlsSettings settings;
  const Error custom = applyCustom(listen.Custom, settings);
  auto context = NewContext(true, settings);
  if (!context) return std::unexpected(ServerTlsFailure{context.error()});
  warnUncheckedClients(listen, tunnel.Name);
  setClientAuthentication(context->get(), tunnel, material.Listen, std::move(revocations));
  if (custom) return std::unexpected(ServerTlsFailure{custom, true});
  if (setSessionContext(context->get(), listen, material.Listen.CAs)) {
    // Resumption that cannot be tied to this listener is not offered at all.
    SSL_CTX_set_options(context->get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context->get(), 0);
  }
  OcspStaples* staples = useOcsp(context->get(), tunnel, material, certificates, described, std::move(ocspRefusals));
  if (Error err = useCertificates(context->get(), std::move(certificates), acme, !listen.AcmeNames.empty())) {
    return std::unexpected(ServerTlsFailure{err});
  }
  if (const std::string* text = material.TicketKeys) {
    auto keys = ParseTicketKeys(*text);
    if (!keys) return std::unexpected(ServerTlsFailure{Error("ticket keys: " + keys.error().Message())});
    UseTicketKeys(context->get(), std::move(*keys));
  }
  auto server = std::unique_ptr<ServerTls>(new ServerTls());
  server->context_ = std::move(*context);
  server->certificates_ = std::move(described);
  server->staples_ = staples;
  server->acme_ = acme.Certificates;
  if (const PeerCheck* check = InstalledPeerCheck(server->context_.get()); check && check->Crls) {
    server->crls_ = check->Crls->Describe();
  }
  return server;
}

void ServerTls::KeepTicketKeys(const ServerTls& previous) {
  // The library's keys: a name, an HMAC secret and an AES key, 80 bytes in all.
  std::array<unsigned char, 80> keys{};
  if (SSL_CTX_get_tlsext_ticket_keys(previous.context_.get(), keys.data(), keys.size()) == 1) {
    SSL_CTX_set_tlsext_ticket_keys(context_.get(), keys.data(), keys.size());
  }
  OPENSSL_cleanse(keys.data(), keys.size());
  KeepLineage(context_.get(), previous.context_.get());
}

void ServerTls::KeepFetchedStaples(const ServerTls& previous) {
  if (staples_ && staples_->Fetched() && previous.staples_) staples_->TakeOver(*previous.staples_);
}

Result<TlsSession> ServerTls::NewConnection() const {
  SslPtr ssl(SSL_new(context_.get()));
  if (!ssl) return Fail(SslError("tls: server"));
  SSL_set_accept_state(ssl.get());
  return TlsSession(ssl.release());
}

}  // namespace pellaquin
