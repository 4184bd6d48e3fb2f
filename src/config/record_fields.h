/*
 * Ties each configuration record to a compile-time tuple of JSON keys and member pointers, so that
 * generic code can walk a record without naming its members. A Fields overload is picked by the
 * type of the pointer passed and never looks at what it points to, so a null pointer will do.
 * Nested records have overloads of their own, and IsRecord tells a walk whether a member's type is
 * one to descend into.
 */
#pragma once

#include <tuple>

#include "config/records.h"

namespace pellaquin {

// The JSON key of every record field, in the order the records declare them.
// Reading matches keys against these; writing emits them in this order.

// Material is what a start-up loads from the files the configuration names
// (certificate, key, CA, ticket-key and OCSP texts): the hand-off file
// carries it, a display never shows it, and a file read for display never
// fills it.
enum class FieldKind { Setting, Material };

// Which fields a reading or writing takes: all of them (a configuration or
// hand-off file), or the settings alone (the --showcfg display).
enum class FieldView { All, Settings };

// One entry of a record's tuple. T differs between members, which is why Fields returns a tuple
// and not an array.
template <typename Record, typename T>
struct Field {
  // Not owned: the entries below pass string literals, which last as long as the program.
  const char* key;
  T Record::*member;
  FieldKind kind = FieldKind::Setting;

  // For "key_pem" this is true under All and false under Settings; for "port" it is true under
  // both.
  constexpr bool In(FieldView view) const { return view == FieldView::All || kind == FieldKind::Setting; }
};

// Both types are deduced from the member pointer, and the kind left out here falls back to Setting
// by its default initialiser.
template <typename Record, typename T>
constexpr Field<Record, T> field(const char* key, T Record::*member) {
  return {key, member};
}

// A member filled with a file's text must be listed through this one; through field() it would
// pass In(FieldView::Settings).
template <typename Record, typename T>
constexpr Field<Record, T> material(const char* key, T Record::*member) {
  return {key, member, FieldKind::Material};
}

// The names of the two files are settings, while the texts loaded from them are material.
constexpr auto Fields(const CertKeyPair*) {
  return std::tuple{field("cert", &CertKeyPair::CertFile), field("key", &CertKeyPair::KeyFile),
                    material("cert_pem", &CertKeyPair::CertPem), material("key_pem", &CertKeyPair::KeyPem),
                    field("passphrase", &CertKeyPair::Passphrase), field("acme", &CertKeyPair::Acme)};
}

// Used for the lists under "ca_pem" and "crl-data". Those lists are material themselves, so a walk
// that skips them never reaches the "cert" setting in here.
constexpr auto Fields(const CertItem*) {
  return std::tuple{field("cert", &CertItem::CertFile), material("cert_pem", &CertItem::CertPem)};
}

// Spelling matters, since keys are matched as they stand: "ca_pem" has an underscore, but
// "ticket-keys-data", "ocsp-data" and "crl-data" have hyphens.
constexpr auto Fields(const TCPListen*) {
  return std::tuple{field("address", &TCPListen::Addr),           field("port", &TCPListen::Port),
                    field("certs", &TCPListen::Certs),            field("client-auth", &TCPListen::ClientAuth),
                    field("client-verify", &TCPListen::ClientVerify), field("ca", &TCPListen::CACerts),
                    material("ca_pem", &TCPListen::CADatas),         field("custom", &TCPListen::Custom),
                    field("handshake-timeout", &TCPListen::HandshakeTimeout),
                    field("idle-timeout", &TCPListen::IdleTimeout),
                    field("max-connections", &TCPListen::MaxConnections),
                    field("accept-proxy", &TCPListen::AcceptProxy),
                    field("accept-proxy-from", &TCPListen::AcceptProxyFrom),
                    field("dial-after-handshake", &TCPListen::DialAfterHandshake),
                    field("reuse-port", &TCPListen::ReusePort),
                    field("socket-mode", &TCPListen::SocketMode),
                    field("server-names", &TCPListen::ServerNames),
                    field("ticket-keys", &TCPListen::TicketKeys),
                    material("ticket-keys-data", &TCPListen::TicketKeysData),
                    field("ocsp", &TCPListen::Ocsp),
                    material("ocsp-data", &TCPListen::OcspData),
                    field("allow", &TCPListen::Allow),
                    field("crl", &TCPListen::Crl),
                    material("crl-data", &TCPListen::CrlDatas)};
}

// Each member is a Setting, so an absent weight stays distinct from a written 1; no default is
// filled in here.
constexpr auto Fields(const Backend*) {
  return std::tuple{field("address", &Backend::Addr), field("port", &Backend::Port), field("weight", &Backend::Weight)};
}

constexpr auto Fields(const HealthCheck*) {
  return std::tuple{field("interval", &HealthCheck::Interval), field("timeout", &HealthCheck::Timeout),
                    field("rise", &HealthCheck::Rise), field("fall", &HealthCheck::Fall)};
}

// "backends" and "health-check" wrap records with overloads above. "allow" wraps NamedLists, which
// has none, so it needs handling of its own.
constexpr auto Fields(const TCPConnect*) {
  return std::tuple{field("address", &TCPConnect::Addr),         field("port", &TCPConnect::Port),
                    field("timeout", &TCPConnect::Timeout),      field("tls", &TCPConnect::ConnectTLS),
                    field("server-name", &TCPConnect::ServerName), field("certs", &TCPConnect::Certs),
                    field("server-verify", &TCPConnect::ServerVerify), field("ca", &TCPConnect::CACerts),
                    material("ca_pem", &TCPConnect::CADatas),       field("custom", &TCPConnect::Custom),
                    field("send-proxy", &TCPConnect::SendProxy),  field("backends", &TCPConnect::Backends),
                    field("balance", &TCPConnect::Balance),        field("retries", &TCPConnect::Retries),
                    field("health-check", &TCPConnect::Health),   field("allow", &TCPConnect::Allow),
                    field("crl", &TCPConnect::Crl),                material("crl-data", &TCPConnect::CrlDatas)};
}

// The key "name" belongs to the member Label, because Tunnel::Name() is a method that falls back
// to the addresses.
constexpr auto Fields(const Tunnel*) {
  return std::tuple{field("listen", &Tunnel::Listen), field("connect", &Tunnel::Connect),
                    field("name", &Tunnel::Label)};
}

// "storage" stays a setting although loading resolves it: it is still a name, not a file's text.
constexpr auto Fields(const AcmeSettings*) {
  return std::tuple{field("directory", &AcmeSettings::Directory), field("email", &AcmeSettings::Email),
                    field("storage", &AcmeSettings::Storage),     field("ca", &AcmeSettings::CA),
                    material("ca_pem", &AcmeSettings::CAData),    field("eab-kid", &AcmeSettings::EabKid),
                    field("eab-hmac-key", &AcmeSettings::EabHmacKey), field("key-type", &AcmeSettings::KeyType)};
}

// No entry here is material, but loaded texts lie deeper, under "acme" and "tunnels", so a walk
// has to hand its view down to the nested records.
constexpr auto Fields(const Config*) {
  return std::tuple{field("user", &Config::User),
                    field("group", &Config::Group),
                    field("access-log", &Config::AccessLog),
                    field("access-log-format", &Config::AccessLogFormat),
                    field("access-log-skip", &Config::AccessLogSkip),
                    field("metrics", &Config::Metrics),
                    field("watch", &Config::Watch),
                    field("drain-timeout", &Config::DrainTimeout),
                    field("acme", &Config::Acme),
                    field("tunnels", &Config::Tunnels)};
}

// The call is only checked for compiling, never made. It holds for Backend and fails for
// std::string; a new record without an overload is not recognised as one.
template <typename Record>
concept IsRecord = requires { Fields(static_cast<const Record*>(nullptr)); };

}  // namespace pellaquin
