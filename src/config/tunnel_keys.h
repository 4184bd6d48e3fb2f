#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_network.h"
#include "config/allow_rules.h"
#include "config/records.h"
#include "config/setting_error.h"

namespace pellaquin {

// A tunnel's keys, checked once and typed: what everything past the
// configuration reads instead of the record. It holds no key text or pass
// phrase; those are reached through TunnelMaterial while the record lives.

// Which client certificates a TLS listener asks for ("client-auth").
enum class ClientAuth {
  None,      // asks for none
  Unknown,   // a keyword other than these and "no": asks for none, with a warning
  Request,   // asks, takes any or none, checks nothing
  Any,       // requires one, checks no chain
  Optional,  // takes none, verifies one that is sent
  Required,  // requires one and verifies it
};

// The pin check of presented certificates against the CA files: "client-verify"
// and "server-verify" give it as "cert".
enum class ClientVerify { Off, Pinned, Unknown /* a value other than "cert": off, with a warning */ };
enum class ServerVerify { Chain, Pinned, Skip };

// Which PROXY header a tunnel sends its backend ahead of the relayed bytes.
enum class ProxyVersion { Off, V1, V2 };

// Where OCSP responses to staple come from ("ocsp").
enum class OcspSource { None, File, Fetch };

// A host and port as configured, the port checked once: opening or dialing
// an address whose port is out of range fails with "invalid port". Or a
// Unix socket ("unix:..."), which has no port.
struct SocketAddress {
  std::string Host;                   // neither trimmed nor validated
  std::int64_t GivenPort = 0;         // as configured, for names
  std::optional<std::uint16_t> Port;  // none: out of range
  std::string Text;                   // "host:port", the host bracketed when IPv6; a Unix socket's address as configured
  std::string UnixPath;               // a Unix socket's path, or "@name" in the abstract namespace; empty for TCP

  bool IsUnix() const { return !UnixPath.empty(); }
};

// What opening a listener needs; equal values can share one socket.
struct ListenSocket {
  SocketAddress Address;
  bool ReusePort = false;                // "reuse-port": SO_REUSEPORT
  std::optional<std::uint32_t> Mode;     // "socket-mode": a Unix socket file's permission bits
};

using Seconds = std::chrono::seconds;

struct ListenKeys {
  ListenSocket Socket;
  bool Tls = false;                         // "certs" is not empty
  ClientAuth Auth = ClientAuth::None;
  std::string AuthKeyword;                  // "client-auth" as written, for warnings
  ClientVerify Verify = ClientVerify::Off;
  std::string VerifyKeyword;                // "client-verify" as written
  std::string Custom;                       // "custom"
  bool SharedTicketKeys = false;            // "ticket-keys": listeners elsewhere are the same service
  OcspSource Ocsp = OcspSource::None;
  std::string OcspFile;                     // the file named by "ocsp", resolved once loaded
  Seconds HandshakeTimeout{0};              // from accept to the end of the handshake(s); 0: none
  Seconds IdleTimeout{0};                   // 0: none
  std::int64_t MaxConnections = 0;          // 0: no limit
  bool AcceptProxy = false;                 // a PROXY header from the front comes first
  std::vector<IpNetwork> ProxyFrom;         // the peers whose PROXY header is believed; none: any peer
  bool DialAfterHandshake = false;          // the backend is dialed once the client's handshake succeeded
  std::vector<std::string> ServerNames;     // in lower case; none: every name the address gets
  std::vector<std::vector<std::string>> AcmeNames;  // each "acme" entry's names, in lower case
  std::optional<AllowRules> Allow;          // "allow": the client certificates let in, of those verified
};

// How a client's backend is chosen among several ("balance").
enum class Balance {
  RoundRobin,        // in turn, each as often as its weight says
  LeastConnections,  // the fewest open connections for its weight; ties in turn
  First,             // the first one up in the list
};

// One backend to dial.
struct BackendKeys {
  SocketAddress Address;
  std::string ServerName;    // sent and verified: "server-name", else the address's host
  std::int64_t Weight = 1;   // its share of clients against the others'
};

// How often and how each backend is checked ("health-check").
struct HealthCheckKeys {
  Seconds Interval{5};
  Seconds Timeout{2};
  std::int64_t Rise = 2;  // successes in a row that bring a backend up
  std::int64_t Fall = 3;  // failures in a row that take it down
};

struct ConnectKeys {
  std::vector<BackendKeys> Backends;        // the one of "address" and "port", or the "backends" list
  bool Pooled = false;                      // "backends": balanced, retried and watched for health
  Seconds Timeout{0};                       // of each dial: 0 none, negative already passed
  Balance Balancing = Balance::RoundRobin;
  std::int64_t Retries = 0;                 // other backends a client's dial may go on to
  std::optional<HealthCheckKeys> Health;    // checked actively; none: only failed dials count
  bool Tls = false;                         // "tls"
  ServerVerify Verify = ServerVerify::Chain;
  std::optional<AllowRules> Allow;          // "allow": the backend certificates taken, of those verified
  bool CheckHostName = true;                // false where "allow" stands in for the name ("server-name" unset)
  std::string Custom;                       // "custom"
  ProxyVersion SendProxy = ProxyVersion::Off;
};

struct TunnelKeys {
  std::string Name;  // "<listen -> connect>", for messages
  ListenKeys Listen;
  ConnectKeys Connect;
};

// A TLS client has this long to finish its handshake unless the tunnel says otherwise.
inline constexpr Seconds kDefaultHandshakeTimeout{60};

// Checks every key of a tunnel and types it: the first invalid key (its
// name, then the listening side's keys) fails with the heading naming its
// side.
std::expected<TunnelKeys, SettingFailure> ParseTunnel(const Tunnel& tunnel);

// A "name" given to two tunnels, under the second one's heading.
std::optional<SettingFailure> FindNameGivenTwice(const std::vector<Tunnel>& tunnels);

// The keyword tables, shared with the loading of the files.
ClientAuth ClientAuthOf(std::string_view keyword);
ServerVerify ServerVerifyOf(std::string_view keyword);
OcspSource OcspSourceOf(const TCPListen& listen);
// Modes that check client certificates, and so want CA files to check them against.
bool WantsClientCAs(ClientAuth auth);

// A TCP host and port.
SocketAddress SocketAddressOf(const std::string& host, std::int64_t port);
// A tunnel side's address: a Unix socket or, as SocketAddressOf, TCP.
SocketAddress SideAddressOf(const std::string& address, std::int64_t port);
ListenSocket ListenSocketOf(const TCPListen& listen);

// The loaded texts a tunnel's TLS sides are built from. Views into the
// record: valid while it is, and never copied, so the wipe of the record
// is the wipe of everything.
struct SideMaterial {
  std::span<const CertKeyPair> Certs;  // with their texts and pass phrases
  std::span<const CertItem> CAs;       // the CA files that loaded
  std::span<const CertItem> Crls;      // the CRL files ("crl"), each proven signed by a CA
};
struct TunnelMaterial {
  SideMaterial Listen;
  SideMaterial Connect;
  const std::string* TicketKeys = nullptr;  // the ticket-keys file's text
  const std::string* OcspData = nullptr;    // the OCSP response file's bytes in base64
};
TunnelMaterial MaterialOf(const Tunnel& tunnel);

}  // namespace pellaquin
