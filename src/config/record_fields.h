#pragma once

#include <tuple>

#include "config/records.h"

namespace pellaquin {

// The JSON key of every record field, in the order the records declare them.
// Reading matches keys against these; writing emits them in this order.

template <typename Record, typename T>
struct Field {
  const char* key;
  T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(const char* key, T Record::*member) {
  return {key, member};
}

constexpr auto Fields(const CertKeyPair*) {
  return std::tuple{field("cert", &CertKeyPair::CertFile), field("key", &CertKeyPair::KeyFile),
                    field("cert_pem", &CertKeyPair::CertPem), field("key_pem", &CertKeyPair::KeyPem),
                    field("passphrase", &CertKeyPair::Passphrase)};
}

constexpr auto Fields(const CertItem*) {
  return std::tuple{field("cert", &CertItem::CertFile), field("cert_pem", &CertItem::CertPem)};
}

constexpr auto Fields(const TCPListen*) {
  return std::tuple{field("address", &TCPListen::Addr),           field("port", &TCPListen::Port),
                    field("certs", &TCPListen::Certs),            field("client-auth", &TCPListen::ClientAuth),
                    field("client-verify", &TCPListen::ClientVerify), field("ca", &TCPListen::CACerts),
                    field("ca_pem", &TCPListen::CADatas),         field("custom", &TCPListen::Custom),
                    field("handshake-timeout", &TCPListen::HandshakeTimeout),
                    field("idle-timeout", &TCPListen::IdleTimeout),
                    field("max-connections", &TCPListen::MaxConnections),
                    field("accept-proxy", &TCPListen::AcceptProxy),
                    field("accept-proxy-from", &TCPListen::AcceptProxyFrom),
                    field("dial-after-handshake", &TCPListen::DialAfterHandshake),
                    field("reuse-port", &TCPListen::ReusePort),
                    field("server-names", &TCPListen::ServerNames),
                    field("ticket-keys", &TCPListen::TicketKeys),
                    field("ticket-keys-data", &TCPListen::TicketKeysData),
                    field("ocsp", &TCPListen::Ocsp),
                    field("ocsp-data", &TCPListen::OcspData)};
}

constexpr auto Fields(const TCPConnect*) {
  return std::tuple{field("address", &TCPConnect::Addr),         field("port", &TCPConnect::Port),
                    field("timeout", &TCPConnect::Timeout),      field("tls", &TCPConnect::ConnectTLS),
                    field("server-name", &TCPConnect::ServerName), field("certs", &TCPConnect::Certs),
                    field("server-verify", &TCPConnect::ServerVerify), field("ca", &TCPConnect::CACerts),
                    field("ca_pem", &TCPConnect::CADatas),       field("custom", &TCPConnect::Custom),
                    field("send-proxy", &TCPConnect::SendProxy)};
}

constexpr auto Fields(const Tunnel*) {
  return std::tuple{field("listen", &Tunnel::Listen), field("connect", &Tunnel::Connect)};
}

constexpr auto Fields(const Config*) {
  return std::tuple{field("user", &Config::User),
                    field("group", &Config::Group),
                    field("access-log", &Config::AccessLog),
                    field("access-log-format", &Config::AccessLogFormat),
                    field("access-log-skip", &Config::AccessLogSkip),
                    field("metrics", &Config::Metrics),
                    field("watch", &Config::Watch),
                    field("drain-timeout", &Config::DrainTimeout),
                    field("tunnels", &Config::Tunnels)};
}

constexpr auto Fields(const display::CertKeyPair*) {
  using R = display::CertKeyPair;
  return std::tuple{field("cert", &R::CertFile), field("key", &R::KeyFile), field("passphrase", &R::Passphrase)};
}

constexpr auto Fields(const display::TCPListen*) {
  using R = display::TCPListen;
  return std::tuple{field("address", &R::Addr),          field("port", &R::Port),
                    field("certs", &R::Certs),           field("client-auth", &R::ClientAuth),
                    field("client-verify", &R::ClientVerify), field("ca", &R::CACerts),
                    field("custom", &R::Custom),         field("handshake-timeout", &R::HandshakeTimeout),
                    field("idle-timeout", &R::IdleTimeout), field("max-connections", &R::MaxConnections),
                    field("accept-proxy", &R::AcceptProxy), field("accept-proxy-from", &R::AcceptProxyFrom),
                    field("dial-after-handshake", &R::DialAfterHandshake), field("reuse-port", &R::ReusePort),
                    field("server-names", &R::ServerNames),
                    field("ticket-keys", &R::TicketKeys), field("ocsp", &R::Ocsp)};
}

constexpr auto Fields(const display::TCPConnect*) {
  using R = display::TCPConnect;
  return std::tuple{field("address", &R::Addr),          field("port", &R::Port),
                    field("timeout", &R::Timeout),       field("tls", &R::ConnectTLS),
                    field("server-name", &R::ServerName), field("certs", &R::Certs),
                    field("server-verify", &R::ServerVerify), field("ca", &R::CACerts),
                    field("custom", &R::Custom),         field("send-proxy", &R::SendProxy)};
}

constexpr auto Fields(const display::Tunnel*) {
  using R = display::Tunnel;
  return std::tuple{field("listen", &R::Listen), field("connect", &R::Connect)};
}

constexpr auto Fields(const display::Config*) {
  using R = display::Config;
  return std::tuple{field("user", &R::User),
                    field("group", &R::Group),
                    field("access-log", &R::AccessLog),
                    field("access-log-format", &R::AccessLogFormat),
                    field("access-log-skip", &R::AccessLogSkip),
                    field("metrics", &R::Metrics),
                    field("watch", &R::Watch),
                    field("drain-timeout", &R::DrainTimeout),
                    field("tunnels", &R::Tunnels)};
}

template <typename Record>
concept IsRecord = requires { Fields(static_cast<const Record*>(nullptr)); };

}  // namespace pellaquin
