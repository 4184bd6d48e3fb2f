#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellaquin {

// The configuration as read from the file. Lists are optional so that an
// absent list and an empty one stay apart: they are written differently.

// An object whose keys the check, not the reader, knows ("allow": a kind of
// name, then the names it admits), in the file's order.
struct NamedLists {
  std::vector<std::pair<std::string, std::vector<std::string>>> Entries;
  bool operator==(const NamedLists&) const = default;
};

// A setting added beyond the original keys. It is optional: absent, it is
// neither displayed nor handed on. A value of another type is kept as its
// JSON text, so that the check before start-up can name the setting (and
// its tunnel) instead of failing the whole file.
template <typename T>
struct Setting {
  std::optional<T> Value;
  std::string Invalid;  // the JSON text of a value that is not a T

  bool IsSet() const { return Value || !Invalid.empty(); }
  bool operator==(const Setting&) const = default;
};

using IntSetting = Setting<std::int64_t>;  // a whole number of 64 bits
using TextSetting = Setting<std::string>;
using TextListSetting = Setting<std::vector<std::string>>;
using BoolSetting = Setting<bool>;

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem": the certificate file's text, once loaded
  std::string KeyPem;      // "key_pem": the key file's text, once loaded
  std::string Passphrase;  // "passphrase"
  Setting<std::vector<std::string>> Acme = {};  // "acme": DNS names whose certificate is ordered from the CA instead of files
};

struct CertItem {
  std::string CertFile;  // "cert": resolved name of a CA file (or of a CRL file, in "crl-data")
  std::string CertPem;   // "cert_pem": its text
};

struct TCPListen {
  std::string Addr;                                   // "address"
  std::int64_t Port = 0;                              // "port"
  std::optional<std::vector<CertKeyPair>> Certs;      // "certs": non-empty makes a TLS listener
  std::string ClientAuth;                             // "client-auth"
  std::string ClientVerify;                           // "client-verify"
  std::optional<std::vector<std::string>> CACerts;    // "ca"
  std::optional<std::vector<CertItem>> CADatas;       // "ca_pem"
  std::string Custom;                                 // "custom"
  IntSetting HandshakeTimeout;                        // "handshake-timeout", seconds
  IntSetting IdleTimeout;                             // "idle-timeout", seconds
  IntSetting MaxConnections;                          // "max-connections"
  BoolSetting AcceptProxy;                            // "accept-proxy": a PROXY header comes first
  TextListSetting AcceptProxyFrom;                    // "accept-proxy-from": the networks whose PROXY headers are believed
  BoolSetting DialAfterHandshake;                     // "dial-after-handshake": the client's TLS handshake comes before the dial
  BoolSetting ReusePort;                              // "reuse-port": SO_REUSEPORT
  TextSetting SocketMode;                             // "socket-mode": a Unix socket file's permission bits, in octal
  TextListSetting ServerNames;                        // "server-names": the names this tunnel answers on a shared address
  TextSetting TicketKeys;                             // "ticket-keys": a file of session ticket keys
  TextSetting TicketKeysData;                         // "ticket-keys-data": its text, once loaded
  TextSetting Ocsp;                                   // "ocsp": "auto", or a file of a DER OCSP response
  TextSetting OcspData;                               // "ocsp-data": the file's response in base64, once loaded
  Setting<NamedLists> Allow;                          // "allow": the names a client certificate must have one of
  TextListSetting Crl;                                // "crl": files of certificate revocation lists
  Setting<std::vector<CertItem>> CrlDatas;            // "crl-data": their texts, once loaded
};

// One of the connecting side's "backends": where to dial, and its share of clients.
struct Backend {
  TextSetting Addr;    // "address"
  IntSetting Port;     // "port"
  IntSetting Weight;   // "weight": a whole number, 1 when absent
  bool operator==(const Backend&) const = default;
};

// "health-check": how often and how each backend is dialed to learn whether it is up.
struct HealthCheck {
  IntSetting Interval;  // "interval": seconds between checks
  IntSetting Timeout;   // "timeout": seconds a check may take
  IntSetting Rise;      // "rise": successes in a row that bring a backend up
  IntSetting Fall;      // "fall": failures in a row that take it down
  bool operator==(const HealthCheck&) const = default;
};

struct TCPConnect {
  std::string Addr;                                   // "address"
  std::int64_t Port = 0;                              // "port"
  std::int64_t Timeout = 0;                           // "timeout", seconds
  bool ConnectTLS = false;                            // "tls"
  std::string ServerName;                             // "server-name"
  std::optional<std::vector<CertKeyPair>> Certs;      // "certs"
  std::string ServerVerify;                           // "server-verify"
  std::optional<std::vector<std::string>> CACerts;    // "ca"
  std::optional<std::vector<CertItem>> CADatas;       // "ca_pem"
  std::string Custom;                                 // "custom"
  TextSetting SendProxy;                              // "send-proxy": "v1" or "v2"
  Setting<std::vector<Backend>> Backends;             // "backends": in place of address and port
  TextSetting Balance;                                // "balance": how a client's backend is chosen
  IntSetting Retries;                                 // "retries": other backends tried after a failed dial
  Setting<HealthCheck> Health;                        // "health-check"
  Setting<NamedLists> Allow;                          // "allow": the names a backend certificate must have one of
  TextListSetting Crl;                                // "crl": files of certificate revocation lists
  Setting<std::vector<CertItem>> CrlDatas;            // "crl-data": their texts, once loaded
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"
  TextSetting Label;   // "name": what messages, the access log and the metrics call the tunnel

  // The tunnel's "name" when it has one, else its AddressName.
  std::string Name() const;
  // "<listen address:port -> connect address:port>", addresses as
  // configured (a Unix socket's without a port); a tunnel sharing its address by name has its names after
  // the port ("<0.0.0.0:443 a.example,*.b.example -> 10.0.0.1:80>").
  std::string AddressName() const;
};

// "acme": the CA that issues the certificates of "acme" entries, and where they are kept.
struct AcmeSettings {
  TextSetting Directory;   // "directory": the CA's directory URL
  TextSetting Email;       // "email": the account's contact
  TextSetting Storage;     // "storage": the directory of keys and certificates, resolved once loaded
  TextSetting CA;          // "ca": a PEM file of roots to trust for the directory's HTTPS
  TextSetting CAData;      // "ca_pem": its text, once loaded
  TextSetting EabKid;      // "eab-kid": the external account binding's key identifier
  TextSetting EabHmacKey;  // "eab-hmac-key": its MAC key, base64url
  TextSetting KeyType;     // "key-type": "ecdsa" or "rsa"
  bool operator==(const AcmeSettings&) const = default;
};

struct Config {
  std::string User;                           // "user"
  std::string Group;                          // "group"
  TextSetting AccessLog;                      // "access-log": "stderr", "stdout" or a file name
  TextSetting AccessLogFormat;                // "access-log-format": "text" or "json"
  TextListSetting AccessLogSkip;              // "access-log-skip": client networks not logged
  TextSetting Metrics;                        // "metrics": host:port of the metrics and health listener
  BoolSetting Watch;                          // "watch": reload when a file of the configuration changes
  IntSetting DrainTimeout;                    // "drain-timeout": seconds SIGTERM waits for open connections
  Setting<AcmeSettings> Acme;                 // "acme"
  std::optional<std::vector<Tunnel>> Tunnels;  // "tunnels"
};

// The items of an optional list, none when it is absent. A reference,
// never a copy: the records may hold key texts and pass phrases.
template <typename T>
const std::vector<T>& ItemsOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

}  // namespace pellaquin
