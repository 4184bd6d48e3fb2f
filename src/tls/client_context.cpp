/*
 * Prepares outgoing TLS in two stages. Build does the costly work once: it parses the custom text,
 * creates the context, and adds client certificates, roots and peer checks. NewConnection then
 * makes a light per-connection session from that context and sets the name to send and verify. A
 * certificate or CA file that fails to load does not fail Build; it becomes a stored warning that
 * NewConnection repeats.
 */
#include "tls/client_context.h"

#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

#include "base/status.h"
#include "tls/ca_pool.h"
#include "tls/key_pair.h"
#include "tls/peer_verify.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

// The error_code overload reports a name that is no address through ec instead of throwing.
bool isIpAddress(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// The checks of a backend's certificate beyond the library's: the pin
// check, its names ("allow") and the revocation lists ("crl").
PeerCheck peerCheckOf(const TunnelKeys& tunnel, const SideMaterial& material, RevokedCount revocations) {
  PeerCheck check;
  check.VerifyChain = true;
  if (tunnel.Connect.Verify == ServerVerify::Pinned) {
    check.Pinned = true;
    // The CA texts are copied into the check, which stays with the context after Build's arguments
    // are gone.
    check.CAData.assign(material.CAs.begin(), material.CAs.end());
    check.FailureText = "Failed to verify server certificate";
  }
  check.AddIdentityRules(tunnel.Connect.Allow, "Server certificate matches no allow rule", material.Crls, material.CAs,
                         tunnel.Name, std::move(revocations));
  return check;
}

}  // namespace

Result<std::unique_ptr<ClientTls>> ClientTls::Build(const TunnelKeys& tunnel, const SideMaterial& material,
                                                    RevokedCount revocations) {
  const ConnectKeys& connect = tunnel.Connect;
  auto client = std::unique_ptr<ClientTls>(new ClientTls());
  client->verify_ = connect.Verify != ServerVerify::Skip;

  TlsSettings settings;
  // The settings must be complete before NewContext, which applies them while it creates the
  // context.
  if (Error err = applyCustom(connect.Custom, settings)) return Fail(err);
  auto context = NewContext(false, settings);
  if (!context) return Fail(context.error());
  client->context_ = std::move(*context);
  SSL_CTX* ctx = client->context_.get();

  const std::span<const CertKeyPair> certs = material.Certs;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    auto certificate = X509KeyPair(certs[i].CertPem, certs[i].KeyPem, certs[i].Passphrase);
    // A pair can fail in parsing or when the context refuses it; both end in err, and the loop
    // goes on with the next pair. With three pairs and the second one bad, two are recorded and
    // one warning carries the number 1, as i counts from 0.
    Error err = certificate ? Error() : certificate.error();
    if (certificate && !UseCertificate(ctx, *certificate)) err = SslError("tls: client certificate");
    if (!err) client->certificates_.push_back(DescribeCertificate(certificate->Chain.front().get(), certs[i].CertFile));
    if (err) {
      // Everything is captured by value, since the warning runs at later connections, when tunnel
      // and material may no longer exist.
      client->warnings_.push_back([err, name = tunnel.Name, i] {
        WarnError(err, "Failed to load client certificate and private key: %s - %d.", {name, i});
      });
    }
  }

  // With verification off, Build ends before it loads roots or installs checks. checkHost_ then
  // keeps its default of true, which has no effect because NewConnection tests verify_ first.
  if (!client->verify_) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return client;
  }
  if (!material.CAs.empty()) {
    for (const std::string& path : UseCaPool(ctx, material.CAs, false)) {
      client->warnings_.push_back([path] {
        Warn("Falied to load CA certificate file: %s.", {path});
      });
    }
  } else {
    // Taken only when no CA is configured. If CAs are given but fail to load, the warnings above
    // are all that follows, and this branch does not add the system's roots.
    SSL_CTX_set_default_verify_paths(ctx);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (connect.Verify == ServerVerify::Pinned || connect.Allow || !material.Crls.empty()) {
    InstallPeerCheck(ctx, peerCheckOf(tunnel, material, std::move(revocations)));
  }
  client->checkHost_ = connect.CheckHostName;
  // Read after the installation above; the pointer is null when no extra check was needed, and
  // crls_ then stays empty.
  if (const PeerCheck* check = InstalledPeerCheck(ctx); check && check->Crls) client->crls_ = check->Crls->Describe();
  return client;
}

Result<TlsSession> ClientTls::NewConnection(const std::string& serverName) const {
  for (const auto& warn : warnings_) warn();
  SslPtr ssl(SSL_new(context_.get()));
  if (!ssl) return Fail(SslError("tls: client"));
  const bool ip = isIpAddress(serverName);
  // A server name is sent unless it is an IP address, which the protocol does not allow there.
  if (!ip && !serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  // Where "allow" names the backends, the rule stands in for the host name.
  if (verify_ && checkHost_) {
    // Verification needs a name; without one every certificate would pass.
    if (serverName.empty()) return Fail(Error("tls: no server name to verify the backend against"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Only alternative names count: a certificate that carries the host name just in its subject's
    // common name is refused.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (set != 1) return Fail(SslError("tls: server name"));
  }
  SSL_set_connect_state(ssl.get());
  // release hands the SSL to the TlsSession; on the earlier error returns the SslPtr still frees
  // it.
  return TlsSession(ssl.release());
}

}  // namespace pellaquin
