/*
 * Builds the PROXY header sent ahead of a connection's bytes, as a string in version 1 or 2.
 * ProxyHeaderFor chooses the form from the tunnel's setting and the client's addresses. For
 * version 2 it adds the TLVs of v2Tlvs, which nests the result of sslTlv when the record holds TLS
 * facts.
 */
#include "tunnel/connection/proxy_header_write.h"

namespace pellaquin {
namespace {

// The SSL TLV: the client flags and verify field as the protocol defines
// them, then the sub-TLVs.
std::string sslTlv(const TlsFacts& tls, const CertificateFacts& certificates) {
  std::uint8_t client = kProxyClientSsl;
  // The two certificate flags are set independently: a certificate known to the session but not
  // sent on this connection sets the session flag alone.
  if (certificates.PeerInSession) client |= kProxyClientCertSession;
  if (certificates.PeerOnConnection) client |= kProxyClientCertConnection;
  // Zero only for a certificate that was sent and verified.
  std::string value = ProxySslPrefix(client, tls.PeerVerified ? 0 : 1);
  AppendProxyTlv(value, ProxyTlv::SslVersion, tls.Version);
  AppendProxyTlv(value, ProxyTlv::SslCommonName, certificates.PeerCommonName);
  AppendProxyTlv(value, ProxyTlv::SslCipher, tls.Cipher);
  AppendProxyTlv(value, ProxyTlv::SslSignatureAlgorithm, certificates.SignatureAlgorithm);
  AppendProxyTlv(value, ProxyTlv::SslKeyAlgorithm, certificates.KeyAlgorithm);
  return value;
}

std::string v2Tlvs(Connection& connection) {
  std::string tlvs;
  const ConnectionRecord& record = connection.Record();
  if (record.Tls) {
    AppendProxyTlv(tlvs, ProxyTlv::Alpn, record.Tls->Alpn);
    AppendProxyTlv(tlvs, ProxyTlv::Authority, record.Tls->ServerName);
  }
  // Added with or without TLS, so a plain connection's TLVs are its id alone, as decimal text.
  AppendProxyTlv(tlvs, ProxyTlv::UniqueId, std::to_string(record.Id));
  if (record.Tls) AppendProxyTlv(tlvs, ProxyTlv::Ssl, sslTlv(*record.Tls, connection.Client().Certificates()));
  return tlvs;
}

}  // namespace

std::string ProxyHeaderOfOwnConnection(ProxyVersion version) {
  return version == ProxyVersion::V1 ? ProxyHeaderV1Unknown() : ProxyHeaderV2Local("");
}

std::optional<std::string> ProxyHeaderFor(Connection& connection) {
  const bool v1 = connection.Settings().Keys.Connect.SendProxy == ProxyVersion::V1;
  // Tested before the addresses are fetched, so such a client still gets a header and nullopt is
  // left for addresses that cannot be had.
  if (connection.ClientUnaddressed()) return v1 ? ProxyHeaderV1Unknown() : ProxyHeaderV2Local(v2Tlvs(connection));
  const auto addresses = connection.ClientAddresses();
  if (!addresses) return std::nullopt;
  if (v1) return ProxyHeaderV1(*addresses);
  return ProxyHeaderV2(*addresses, v2Tlvs(connection));
}

}  // namespace pellaquin
