#include "tls/server_context.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "base/status.h"
#include "base/text.h"
#include "tls/ca_pool.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

// The verify mode and the chain check of a client-authentication keyword.
struct ClientAuthMode {
  int verifyMode;
  bool verifyChain;
};

ClientAuthMode clientAuthMode(std::string_view keyword) {
  const std::string mode = AsciiLower(keyword);
  if (mode == "request") return {SSL_VERIFY_PEER, false};
  if (mode == "any") return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false};
  if (mode == "optional") return {SSL_VERIFY_PEER, true};
  if (mode == "required") return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true};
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

std::size_t chooseIndex(const ServerTls& server, SSL* ssl) {
  const std::string name = requestedName(ssl);
  const auto algorithms = signatureAlgorithms(ssl);
  const auto& certs = server.Certificates;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (nameMatches(certs[i], name) && keyAllowed(certs[i], algorithms)) return i;
  }
  return 0;
}

// With several certificates, each handshake takes the first that suits the
// client's hello: its server name and the key types its algorithms allow.
int chooseCertificate(SSL* ssl, int*, void* arg) {
  const auto* server = static_cast<const ServerTls*>(arg);
  const TlsCertificate& chosen = server->Certificates[chooseIndex(*server, ssl)];
  return UseCertificate(ssl, chosen) ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
}

Error useCertificates(ServerTls& server) {
  if (server.Certificates.empty()) return Error("tls: no server certificate loaded");
  if (server.Certificates.size() > 1) {
    SSL_CTX_set_client_hello_cb(server.Context.get(), chooseCertificate, &server);
    return {};
  }
  if (!UseCertificate(server.Context.get(), server.Certificates.front())) return SslError("tls: server certificate");
  return {};
}

void loadCertificates(ServerTls& server, const TCPListen& listen) {
  for (const CertKeyPair& pair : listen.Certs.value_or(std::vector<CertKeyPair>{})) {
    auto certificate = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (!certificate) {
      CheckError(certificate.error(), false, -1, monoOutput, "Failed to load server certificate: %s.", {pair.CertFile});
      continue;
    }
    server.Certificates.push_back(std::move(*certificate));
  }
}

void setClientAuthentication(ServerTls& server, const TCPListen& listen) {
  SSL_CTX* context = server.Context.get();
  const ClientAuthMode mode = clientAuthMode(listen.ClientAuth);
  const auto& caData = listen.CADatas.value_or(std::vector<CertItem>{});
  if (!caData.empty()) {
    for (const std::string& path : UseCaPool(context, caData, true)) {
      OutputError(false, -1, monoOutput, "Falied to load CA certificate file: %s.", {path});
    }
  } else {
    SSL_CTX_set_default_verify_paths(context);
  }
  if (mode.verifyMode == SSL_VERIFY_NONE) return;
  server.Check.VerifyChain = mode.verifyChain;
  int verifyMode = mode.verifyMode;
  if (listen.ClientVerify == "cert") {
    server.Check.Pinned = true;
    server.Check.CAData = caData;
    server.Check.FailureText = "Failed to verify client certificate";
    // The library skips the check for a client without a certificate; that client must fail it.
    verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(context, verifyMode, nullptr);
  InstallPeerCheck(context, &server.Check);
}

}  // namespace

Result<std::unique_ptr<ServerTls>> BuildServerTls(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  auto server = std::make_unique<ServerTls>();
  loadCertificates(*server, listen);

  TlsSettings settings;
  const Error custom = applyCustom(listen.Custom, settings);
  auto context = NewContext(true, settings);
  if (!context) return Fail(context.error());
  server->Context = std::move(*context);
  setClientAuthentication(*server, listen);
  if (custom) Abort(kExitBadContent, custom, "Tunnel %s listen settings is invalid.", {tunnel.Name()});
  if (Error err = useCertificates(*server)) return Fail(err);
  return server;
}

}  // namespace pellaquin
