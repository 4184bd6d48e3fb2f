#pragma once

#include <string>
#include <string_view>

// The library's connection type, without its headers.
typedef struct ssl_st SSL;

namespace pellaquin {

// What a finished handshake settled, as the connection's record keeps it.
// Empty texts are facts the handshake did not settle (no server name asked
// for, no protocol agreed, no client certificate).
struct TlsFacts {
  std::string_view Version;  // the library's static texts, valid for the process's life
  std::string_view Cipher;
  std::string ServerName;     // asked for by the client
  std::string Alpn;           // the protocol agreed
  std::string PeerSubject;    // the peer certificate's subject, RFC 2253
  bool PeerVerified = false;  // that certificate passed the chain or pinned check
  bool Resumed = false;
  std::string PeerUris{};     // the peer certificate's URI names joined by ",", where "allow" rules read them
};

// The facts of the connection's completed handshake.
TlsFacts ReadTlsFacts(SSL* ssl);

// What a server's completed handshake tells of the certificates, for a
// PROXY header; empty texts where there is no such certificate or name.
struct CertificateFacts {
  std::string PeerCommonName;      // the client certificate's, UTF-8
  bool PeerInSession = false;      // the session holds a client certificate
  bool PeerOnConnection = false;   // and the client sent it on this connection, not earlier in a resumed session
  std::string SignatureAlgorithm;  // how our certificate is signed ("RSA-SHA256")
  std::string KeyAlgorithm;        // our certificate's key: type and size ("RSA2048", "EC256")
};

CertificateFacts ReadCertificateFacts(SSL* ssl);

// The TLS library and its version ("OpenSSL 3.0.11 19 Sep 2023").
std::string_view TlsLibraryVersion();

}  // namespace pellaquin
