#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/tls_facts.h"

namespace pellaquin {

// Why a connection ended: exactly one per connection, set by the step that
// ended it. Logs, counters and control flow all use this one list.
enum class CloseReason : std::uint8_t {
  ClientClosed,                // the client finished sending
  BackendClosed,               // the backend finished sending
  ClientReset,                 // the client's connection broke
  BackendReset,                // the backend's connection broke
  ClientHandshakeFailed,       // the client's TLS handshake failed
  ClientHandshakeTimeout,      // the client did not finish its handshake in time
  ClientCertificateRejected,   // the client's certificate failed a check, or it sent none where one is required
  DialFailed,                  // the backend could not be reached
  DialTimeout,                 // the backend did not answer in time
  BackendHandshakeFailed,      // the TLS handshake with the backend failed
  BackendCertificateRejected,  // the backend's certificate failed a check
  IdleTimeout,                 // nothing moved either way for too long
  ProxyHeaderInvalid,          // the PROXY header from the front was malformed, too long or cut short
  ProxyHeaderTimeout,          // no complete PROXY header from the front in time
  UnknownServerName,           // no tunnel sharing the address answers the name the client asked for
  ProxyPeerUntrusted,          // a PROXY header would have come from a peer outside "accept-proxy-from"
  ConnectionLimit,             // the tunnel had its maximum of connections (keep last: counts size arrays by it)
};

inline constexpr std::size_t kCloseReasonCount = static_cast<std::size_t>(CloseReason::ConnectionLimit) + 1;

// The reason as logs and metrics write it, in lower case with underscores.
std::string_view CloseReasonName(CloseReason reason);

// Everything known about one connection once it has ended. The access log,
// the counters and any header sent to the backend are views of this record.
struct ConnectionRecord {
  using Clock = std::chrono::steady_clock;

  std::chrono::system_clock::time_point Accepted;  // wall-clock time, for logs
  Clock::time_point Started;                       // the same moment, for durations
  std::string_view Tunnel;                         // the tunnel's name, held by its settings
  std::uint64_t Id = 0;                            // unique in the process, where a PROXY header sends it; 0: none
  // Addresses as address:port, filled only for the access log.
  std::string Client;   // of the client, as a PROXY header from the front gave it where there is one
  std::string Listen;   // the client reached
  std::string Backend;  // of the backend, once dialed
  std::uint32_t Attempts = 0;  // backends dialed; more than one where a tunnel with several retried
  std::optional<CloseReason> Reason;               // set once, by the step that ended the connection
  std::optional<Clock::duration> Dial;             // how long the backend took to answer
  std::optional<Clock::duration> Handshake;        // how long the client's TLS handshake took
  Clock::duration Duration{};                      // accept to close
  std::uint64_t FromClient = 0;                    // bytes relayed from the client to the backend
  std::uint64_t ToClient = 0;                      // bytes relayed from the backend to the client
  std::optional<TlsFacts> Tls;                     // what the client's handshake settled

  // Records why and when the connection ends; the first reason given stays.
  void End(CloseReason reason) {
    if (Reason) return;
    Reason = reason;
    Duration = Clock::now() - Started;
  }
};

// Calls visit(key, value) for every fact the record holds, in a fixed order;
// facts it does not hold are left out, never invented. A value is a text
// (std::string_view), a count (std::uint64_t), a yes or no (bool), a
// duration (Clock::duration) or a time (system_clock::time_point): each
// log format writes each kind in its own way.
template <typename Visit>
void ForEachField(const ConnectionRecord& record, Visit visit);

// The durations as logs write them: milliseconds with three decimals.
std::string Milliseconds(ConnectionRecord::Clock::duration duration);

template <typename Visit>
void ForEachField(const ConnectionRecord& record, Visit visit) {
  using std::string_view;
  visit("time", record.Accepted);
  if (record.Id != 0) visit("id", record.Id);
  if (!record.Tunnel.empty()) visit("tunnel", record.Tunnel);
  if (!record.Client.empty()) visit("client", string_view(record.Client));
  if (!record.Listen.empty()) visit("listen", string_view(record.Listen));
  if (!record.Backend.empty()) visit("backend", string_view(record.Backend));
  if (record.Attempts > 1) visit("attempts", std::uint64_t{record.Attempts});
  if (record.Reason) visit("reason", CloseReasonName(*record.Reason));
  visit("duration_ms", record.Duration);
  if (record.Dial) visit("dial_ms", *record.Dial);
  if (record.Handshake) visit("handshake_ms", *record.Handshake);
  visit("bytes_from_client", record.FromClient);
  visit("bytes_to_client", record.ToClient);
  if (!record.Tls) return;
  const TlsFacts& tls = *record.Tls;
  if (!tls.Version.empty()) visit("tls_version", tls.Version);
  if (!tls.Cipher.empty()) visit("tls_cipher", tls.Cipher);
  if (!tls.ServerName.empty()) visit("sni", string_view(tls.ServerName));
  if (!tls.Alpn.empty()) visit("alpn", string_view(tls.Alpn));
  if (!tls.PeerSubject.empty()) {
    visit("client_subject", string_view(tls.PeerSubject));
    if (!tls.PeerUris.empty()) visit("client_uris", string_view(tls.PeerUris));
    visit("client_verified", tls.PeerVerified);
  }
  visit("resumed", tls.Resumed);
}

}  // namespace pellaquin
