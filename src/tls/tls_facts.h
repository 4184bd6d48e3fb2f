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
};

// The facts of the connection's completed handshake.
TlsFacts ReadTlsFacts(SSL* ssl);

}  // namespace pellaquin
