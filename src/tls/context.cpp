#include "tls/context.h"

#include <openssl/err.h>

#include <algorithm>
#include <string>

#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

// How much one read from a TLS socket may take in: several full records.
constexpr std::size_t kReadAheadSize = 64 * 1024;

// TLS 1.2 offers these unless the custom text names suites: key exchange
// with forward secrecy and AEAD ciphers only. The library's own list keeps
// CBC suites, whose padding checks leak timing (Lucky Thirteen). The older
// versions have none of these suites: a text that allows them keeps the
// library's list, which their clients need.
constexpr const char* kDefaultSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's name of a TLS 1.2 and older cipher suite, by IANA number.
std::string suiteName(SSL* probe, std::uint16_t number) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, bytes);
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

// The suites this library lacks (RC4, for one) are left out. When none is
// left, TLS 1.2 and older have nothing to offer, so only TLS 1.3 remains.
Error applySuites(SSL_CTX* context, const std::vector<std::uint16_t>& suites) {
  SslPtr probe(SSL_new(context));
  if (!probe) return SslError("tls: cipher suites");
  std::string list;
  for (std::uint16_t number : suites) {
    const std::string name = suiteName(probe.get(), number);
    if (name.empty()) continue;
    if (!list.empty()) list += ':';
    list += name;
  }
  if (list.empty() || SSL_CTX_set_cipher_list(context, list.c_str()) != 1) {
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  }
  return {};
}

int groupNid(std::uint16_t group) {
  switch (group) {
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    default: return NID_X25519;
  }
}

Error applyCurves(SSL_CTX* context, const std::vector<std::uint16_t>& curves) {
  std::vector<int> nids;
  for (std::uint16_t group : curves) {
    const int nid = groupNid(group);
    // The library refuses a list that names a group twice; the first place counts.
    if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
  }
  if (SSL_CTX_set1_groups(context, nids.data(), nids.size()) != 1) return SslError("tls: curves");
  return {};
}

// The server's ALPN choice: the first protocol of its own list that the client offers.
// Length-prefixed protocol names, as ALPN sends them.
struct AlpnWire {
  std::string bytes;
};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void* arg) {
  const std::string* wire = &static_cast<const AlpnWire*>(arg)->bytes;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Length-prefixed protocol names, as ALPN sends them; empty and over-long
// names cannot be sent and are left out.
std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

Error applyAlpn(SSL_CTX* context, bool server, const std::vector<std::string>& protos) {
  const std::string wire = alpnWire(protos);
  if (wire.empty()) return {};
  if (!server) {
    // Returns 0 on success, unlike the rest of the library.
    if (SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      return SslError("tls: alpn");
    }
    return {};
  }
  AlpnWire* kept = KeepWithContext(context, std::make_unique<AlpnWire>(AlpnWire{wire}));
  SSL_CTX_set_alpn_select_cb(context, selectProtocol, kept);
  return {};
}

Error applySettings(SSL_CTX* context, bool server, const TlsSettings& settings) {
  if (settings.MinVersion) {
    // Versions below TLS 1.2 also need the library's lowest security level;
    // asking for them in the custom text is taken as meaning it.
    if (*settings.MinVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, *settings.MinVersion);
  }
  if (settings.MaxVersion) SSL_CTX_set_max_proto_version(context, *settings.MaxVersion);
  const bool olderVersions = settings.MinVersion && *settings.MinVersion < TLS1_2_VERSION;
  if (settings.CipherSuites) {
    if (Error err = applySuites(context, *settings.CipherSuites)) return err;
  } else if (!olderVersions && SSL_CTX_set_cipher_list(context, kDefaultSuites) != 1) {
    return SslError("tls: cipher suites");
  }
  if (settings.CurvePreferences) {
    if (Error err = applyCurves(context, *settings.CurvePreferences)) return err;
  }
  if (settings.NextProtos) {
    if (Error err = applyAlpn(context, server, *settings.NextProtos)) return err;
  }
  if (settings.SessionTicketsDisabled) {
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
  }
  // Records always go out as large as the data allows (up to 16 KiB), which
  // is what "dynamic record sizing disabled" asks for; there is no other mode.
  return {};
}

}  // namespace

Result<SslCtxPtr> NewContext(bool server, const TlsSettings& settings) {
  SslCtxPtr context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!context) return Fail(SslError("tls: context"));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes in all the socket holds (a record's header and body, or
  // several records) instead of one system call per header and per body.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_read_buffer_len(context.get(), kReadAheadSize);
  if (server) {
    // Resumption works through tickets alone; one ticket per connection is
    // enough for a client to come back, and each one costs a server work.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context.get(), 1);
  }
  if (Error err = applySettings(context.get(), server, settings)) return Fail(err);
  return context;
}

}  // namespace pellaquin
