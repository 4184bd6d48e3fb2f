/*
 * Turns a tunnel's record into typed keys in two steps: the check functions reject bad values with
 * an error that names the key, then listenKeysOf and the end of ParseTunnel convert what passed.
 * The conversion dereferences parse results without looking at them, so it must run only after the
 * checks, and a new conversion that can fail needs its check first. The keyword and address
 * functions serve both steps and other callers. MaterialOf stands apart: it gives views of the
 * loaded texts, which the typed keys leave out.
 */
#include "config/tunnel_keys.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "config/acme_settings.h"
#include "config/backend_list.h"
#include "config/server_names.h"
#include "config/unix_address.h"

namespace pellaquin {
namespace {

// The cast matters because isalnum is undefined for a negative char, which a byte above 127 can
// be.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

// "name": when set, a text of letters, digits, ".", "_" and "-".
Error checkName(const TextSetting& name) {
  // The test for empty is needed because all_of holds for an empty text.
  if (!name.IsSet() || (name.Value && !name.Value->empty() && std::ranges::all_of(*name.Value, isNameChar))) return {};
  return InvalidSetting("name", GivenText(name), "a name of letters, digits, \".\", \"_\" and \"-\"");
}

// A setting that lists files: when set, a list of texts that are not blank.
Error checkFileNames(std::string_view key, const TextListSetting& setting) {
  if (!setting.IsSet()) return {};
  // A list that is set but empty fails as well as one of the wrong type.
  if (!setting.Value || setting.Value->empty()) {
    return InvalidSetting(key, GivenText(setting), "a list of at least one file name");
  }
  for (const std::string& name : *setting.Value) {
    if (TrimSpace(name).empty()) return InvalidSetting(key, nlohmann::json(name).dump(), "a file name");
  }
  return {};
}

// A setting that names a file: when set, a text that is not blank.
Error checkFileName(std::string_view key, const TextSetting& setting, std::string_view wanted) {
  if (!setting.IsSet() || (setting.Value && !TrimSpace(*setting.Value).empty())) return {};
  return InvalidSetting(key, GivenText(setting), wanted);
}

// The fallback stands in only for a missing value. A 0 in the file is kept: with a fallback of 60,
// an absent key gives 60 and a 0 gives 0, which means no timeout.
Seconds secondsOf(const IntSetting& setting, Seconds otherwise = Seconds{0}) {
  return setting.Value ? Seconds{*setting.Value} : otherwise;
}

// Compared exactly, unlike "client-auth": "Cert" gives Unknown, not Pinned.
ClientVerify clientVerifyOf(const std::string& keyword) {
  if (keyword.empty()) return ClientVerify::Off;
  return keyword == "cert" ? ClientVerify::Pinned : ClientVerify::Unknown;
}

// No result means an invalid value, while an unset key is the valid Off. A value of the wrong type
// leaves Value empty, matches neither version and so ends as invalid too.
std::optional<ProxyVersion> proxyVersionOf(const TextSetting& setting) {
  if (!setting.IsSet()) return ProxyVersion::Off;
  if (setting.Value == "v1") return ProxyVersion::V1;
  if (setting.Value == "v2") return ProxyVersion::V2;
  return std::nullopt;
}

// A Unix listener's peers have no address, and its file cannot be shared
// with other processes; a file mode only a Unix listener has.
Error checkUnixListen(const TCPListen& listen) {
  // A TCP address leaves here, so the checks below may take the "unix:" prefix for granted.
  if (!IsUnixAddress(listen.Addr)) {
    if (listen.SocketMode.IsSet()) return Error("socket-mode: only a Unix socket listener has a file mode");
    return {};
  }
  if (Error err = CheckUnixAddress(listen.Addr, listen.Port)) return err;
  // ParseSocketMode gives none both for an unset key and for bad text; IsSet tells the two apart.
  if (listen.SocketMode.IsSet() && !ParseSocketMode(listen.SocketMode)) {
    return InvalidSetting("socket-mode", GivenText(listen.SocketMode), "octal text from \"0\" to \"0777\"");
  }
  if (listen.AcceptProxyFrom.IsSet()) {
    return Error("accept-proxy-from: a Unix socket's peers have no address; let only the balancer reach the socket "
                 "(socket-mode, the directory's permissions)");
  }
  if (listen.ReusePort.Value.value_or(false)) return Error("reuse-port: a Unix socket cannot be shared by processes");
  return {};
}

// Parses the rules for the error alone. The conversion parses them again and relies on this having
// passed.
Error allowError(const Setting<NamedLists>& allow) {
  auto rules = ParseAllowRules(allow);
  return rules ? Error() : rules.error();
}

// Names and revocations matter only on certificates whose chain was verified.
Error checkListenIdentity(const TCPListen& listen, ClientAuth auth) {
  // Certificates in the list are what makes a listener a TLS one, the same test listenKeysOf uses
  // for Tls.
  const bool tls = !ItemsOf(listen.Certs).empty();
  if (listen.Allow.IsSet() && (!tls || auth != ClientAuth::Required)) {
    return Error("allow: needs \"client-auth\": \"required\" on a TLS listener; names on a certificate nobody "
                 "verified prove nothing");
  }
  if (Error err = checkFileNames("crl", listen.Crl)) return err;
  // Unlike "allow", this also accepts Optional, since a certificate sent in that mode is verified
  // too.
  if (listen.Crl.IsSet() && (!tls || (auth != ClientAuth::Required && auth != ClientAuth::Optional))) {
    return Error("crl: needs \"client-auth\": \"required\" or \"optional\" on a TLS listener; only verified "
                 "certificates are checked against it");
  }
  return allowError(listen.Allow);
}

Error checkConnectIdentity(const TCPConnect& connect) {
  // Both keys have the same two needs, so one loop checks them and puts the key's name in the
  // message. With both set and wrong, "allow" is reported.
  for (const auto& [key, set] : {std::pair{"allow", connect.Allow.IsSet()}, std::pair{"crl", connect.Crl.IsSet()}}) {
    if (!set) continue;
    if (!connect.ConnectTLS) return Error(std::string(key) + ": needs \"tls\": true");
    if (ServerVerifyOf(connect.ServerVerify) == ServerVerify::Skip) {
      return Error(std::string(key) + ": backend certificates are not verified (\"server-verify\": \"skip\")");
    }
  }
  if (Error err = checkFileNames("crl", connect.Crl)) return err;
  return allowError(connect.Allow);
}

// The order decides which error is reported when several keys are wrong. The network and "allow"
// checks here are what lets listenKeysOf dereference its parse results.
Error checkListen(const TCPListen& listen) {
  if (Error err = CheckNotNegative("handshake-timeout", listen.HandshakeTimeout)) return err;
  if (Error err = CheckNotNegative("idle-timeout", listen.IdleTimeout)) return err;
  if (Error err = CheckNotNegative("max-connections", listen.MaxConnections)) return err;
  if (Error err = checkFileName("ticket-keys", listen.TicketKeys, "a file name")) return err;
  if (Error err = checkFileName("ocsp", listen.Ocsp, "\"auto\" or a file name")) return err;
  if (Error err = CheckTrueOrFalse("accept-proxy", listen.AcceptProxy)) return err;
  if (Error err = CheckNetworks("accept-proxy-from", listen.AcceptProxyFrom)) return err;
  // Networks to trust without a header to read would protect nothing, silently.
  if (listen.AcceptProxyFrom.IsSet() && !listen.AcceptProxy.Value.value_or(false)) {
    return Error("accept-proxy-from: needs \"accept-proxy\": true");
  }
  if (Error err = CheckTrueOrFalse("dial-after-handshake", listen.DialAfterHandshake)) return err;
  if (Error err = CheckTrueOrFalse("reuse-port", listen.ReusePort)) return err;
  if (Error err = checkUnixListen(listen)) return err;
  if (Error err = checkListenIdentity(listen, ClientAuthOf(listen.ClientAuth))) return err;
  if (Error err = CheckAcmeEntries(listen)) return err;
  return CheckServerNames(listen);
}

// Requires a listen record that checkListen accepted; with any other, the unchecked dereferences
// of parsed networks and rules would be undefined.
ListenKeys listenKeysOf(const TCPListen& listen) {
  ListenKeys keys;
  keys.Socket = ListenSocketOf(listen);
  keys.Tls = !ItemsOf(listen.Certs).empty();
  keys.Auth = ClientAuthOf(listen.ClientAuth);
  keys.AuthKeyword = listen.ClientAuth;
  keys.Verify = clientVerifyOf(listen.ClientVerify);
  keys.VerifyKeyword = listen.ClientVerify;
  keys.Custom = listen.Custom;
  keys.SharedTicketKeys = listen.TicketKeys.IsSet();
  keys.Ocsp = OcspSourceOf(listen);
  // File is returned only when the value is present, so the dereference holds. The name is kept as
  // written, surrounding blanks included.
  if (keys.Ocsp == OcspSource::File) keys.OcspFile = *listen.Ocsp.Value;
  keys.AcceptProxy = listen.AcceptProxy.Value.value_or(false);
  // A handshake to wait for: the client's TLS one, or the PROXY header.
  if (keys.Tls || keys.AcceptProxy) keys.HandshakeTimeout = secondsOf(listen.HandshakeTimeout, kDefaultHandshakeTimeout);
  // No fallback is given, so an absent key means 0, no limit.
  keys.IdleTimeout = secondsOf(listen.IdleTimeout);
  keys.MaxConnections = listen.MaxConnections.Value.value_or(0);
  for (const std::string& network : ItemsOf(listen.AcceptProxyFrom.Value)) keys.ProxyFrom.push_back(*IpNetwork::Parse(network));
  keys.DialAfterHandshake = listen.DialAfterHandshake.Value.value_or(false);
  // Lower case here lets names be compared without regard to case later.
  for (const std::string& name : ItemsOf(listen.ServerNames.Value)) keys.ServerNames.push_back(AsciiLower(name));
  keys.Allow = *ParseAllowRules(listen.Allow);
  keys.AcmeNames = AcmeNamesOf(listen);
  return keys;
}

}  // namespace

// Letter case is ignored, so "Required" equals "required". An empty keyword and "no" both mean
// None; anything else unlisted is Unknown rather than an error.
ClientAuth ClientAuthOf(std::string_view keyword) {
  const std::string mode = AsciiLower(keyword);
  if (mode == "request") return ClientAuth::Request;
  if (mode == "any") return ClientAuth::Any;
  if (mode == "optional") return ClientAuth::Optional;
  if (mode == "required") return ClientAuth::Required;
  return mode.empty() || mode == "no" ? ClientAuth::None : ClientAuth::Unknown;
}

// Every keyword but "skip" and "cert", the empty one included, falls to Chain, so an unlisted word
// never turns verification off.
ServerVerify ServerVerifyOf(std::string_view keyword) {
  if (keyword == "skip") return ServerVerify::Skip;
  return keyword == "cert" ? ServerVerify::Pinned : ServerVerify::Chain;
}

bool WantsClientCAs(ClientAuth auth) {
  return auth == ClientAuth::Any || auth == ClientAuth::Optional || auth == ClientAuth::Required;
}

// Blanks around "auto" are ignored. A text that is not "auto" is taken as a file name;
// checkFileName has to refuse blank ones beforehand.
OcspSource OcspSourceOf(const TCPListen& listen) {
  if (!listen.Ocsp.Value) return OcspSource::None;
  return TrimSpace(*listen.Ocsp.Value) == "auto" ? OcspSource::Fetch : OcspSource::File;
}

SocketAddress SocketAddressOf(const std::string& host, std::int64_t port) {
  SocketAddress address{host, port, std::nullopt, HostPort(host, port), ""};
  // The range is tested before the cast, which would wrap 65536 to 0. A port of 70000 leaves Port
  // empty, while GivenPort and Text still show 70000.
  if (port >= 0 && port <= 65535) address.Port = static_cast<std::uint16_t>(port);
  return address;
}

SocketAddress SideAddressOf(const std::string& address, std::int64_t port) {
  if (!IsUnixAddress(address)) return SocketAddressOf(address, port);
  // Port is set to 0 rather than left empty, because empty would read as out of range.
  return {address, port, 0, address, std::string(UnixPathOf(address))};
}

ListenSocket ListenSocketOf(const TCPListen& listen) {
  return {SideAddressOf(listen.Addr, listen.Port), listen.ReusePort.Value.value_or(false),
          ParseSocketMode(listen.SocketMode)};
}

// The label is checked first because the later headings use tunnel.Name(); its own failure is
// reported under the tunnel's addresses instead. Each failure returns at once, so keys are handed
// out only when both sides passed.
std::expected<TunnelKeys, SettingFailure> ParseTunnel(const Tunnel& tunnel) {
  if (Error err = checkName(tunnel.Label)) return std::unexpected(SettingFailure{kTunnelHeading, tunnel.AddressName(), err});
  TunnelKeys keys;
  keys.Name = tunnel.Name();
  if (Error err = checkListen(tunnel.Listen)) return std::unexpected(SettingFailure{kListenHeading, keys.Name, err});
  const TCPConnect& connect = tunnel.Connect;
  const auto sendProxy = proxyVersionOf(connect.SendProxy);
  if (!sendProxy) {
    const Error err = InvalidSetting("send-proxy", GivenText(connect.SendProxy), "\"v1\" or \"v2\"");
    return std::unexpected(SettingFailure{kConnectHeading, keys.Name, err});
  }
  if (Error err = checkConnectIdentity(connect)) return std::unexpected(SettingFailure{kConnectHeading, keys.Name, err});
  if (Error err = CheckNoAcmeEntries(connect)) return std::unexpected(SettingFailure{kConnectHeading, keys.Name, err});
  auto backends = ParseBackends(connect);
  if (!backends) return std::unexpected(SettingFailure{kConnectHeading, keys.Name, backends.error()});
  keys.Listen = listenKeysOf(tunnel.Listen);
  // Replaces the whole of keys.Connect, so it has to come before the assignments below, which it
  // would otherwise overwrite.
  keys.Connect = std::move(*backends);
  keys.Connect.Timeout = Seconds{connect.Timeout};
  keys.Connect.Tls = connect.ConnectTLS;
  keys.Connect.Verify = ServerVerifyOf(connect.ServerVerify);
  keys.Connect.Allow = *ParseAllowRules(connect.Allow);
  // The host name goes unchecked only when "allow" is set and "server-name" is empty. With both
  // set, the name and the rules both apply.
  keys.Connect.CheckHostName = !keys.Connect.Allow || !connect.ServerName.empty();
  keys.Connect.Custom = connect.Custom;
  keys.Connect.SendProxy = *sendProxy;
  return keys;
}

std::optional<SettingFailure> FindNameGivenTwice(const std::vector<Tunnel>& tunnels) {
  std::map<std::string, const Tunnel*> named;
  for (const Tunnel& tunnel : tunnels) {
    if (!tunnel.Label.Value) continue;
    // emplace keeps the entry already there, so first points at the earlier tunnel. For labels
    // "a", "b", "a" the third tunnel is reported, and the message gives the first one's addresses.
    // Tunnels without a label were skipped and cannot clash.
    const auto [first, added] = named.emplace(*tunnel.Label.Value, &tunnel);
    if (added) continue;
    const Error err(Format("name: %q is the name of tunnel %s too", {*tunnel.Label.Value, first->second->AddressName()}));
    return SettingFailure{kTunnelHeading, tunnel.AddressName(), err};
  }
  return std::nullopt;
}

TunnelMaterial MaterialOf(const Tunnel& tunnel) {
  TunnelMaterial material;
  material.Listen = {ItemsOf(tunnel.Listen.Certs), ItemsOf(tunnel.Listen.CADatas), ItemsOf(tunnel.Listen.CrlDatas.Value)};
  material.Connect = {ItemsOf(tunnel.Connect.Certs), ItemsOf(tunnel.Connect.CADatas),
                      ItemsOf(tunnel.Connect.CrlDatas.Value)};
  // The reference is essential: a copy of the optional would end with this statement and leave
  // TicketKeys dangling. OcspData below depends on the same.
  if (const auto& text = tunnel.Listen.TicketKeysData.Value) material.TicketKeys = &*text;
  if (const auto& data = tunnel.Listen.OcspData.Value) material.OcspData = &*data;
  return material;
}

}  // namespace pellaquin
