#include "tls/cert_material.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "base/text.h"
#include "config/acme_settings.h"
#include "config/config_file.h"
#include "config/records.h"
#include "config/tunnel_keys.h"
#include "platform/file.h"
#include "platform/password.h"
#include "tls/certificates.h"
#include "tls/key_decrypt.h"
#include "tls/key_pair.h"
#include "tls/ocsp_staples.h"
#include "tls/pem.h"
#include "tls/revocation_lists.h"
#include "tls/ticket_keys.h"

namespace pellaquin {
namespace {

// The file's pass phrase, then the answers to two prompts.
constexpr int kPairAttempts = 3;

// Certificate, key, CA and ticket-keys files are text of a few KiB; the
// largest in use, a bundle of every trusted root, is about 200 KiB. The cap
// leaves room for bundles many times that, and refuses a wrong name (a disk
// image, a log) before it fills the memory of the launcher and of every reload.
constexpr std::size_t kMaxMaterialFile = 4 << 20;

// Regular files only, opened without waiting, so that a pipe or a device put
// in a file's place can neither stall the start, a check or a reload nor feed
// them without end.
Result<std::string> readMaterial(const std::string& name, mode_t* mode = nullptr) {
  return ReadFile(name, kMaxMaterialFile, mode);
}

// Ticket keys decrypt every session they protect: anyone who may read the
// file, or replace the keys in it, has those sessions. Its owner alone may
// write it, and at most its owner and group read it.
constexpr mode_t kOpenTicketKeys = S_IRWXO | S_IWGRP;

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The messages that differ between the listening and the connecting side.
struct SideMessages {
  const char* certRequired;
  const char* certUnreadable;
  const char* keyRequired;
  const char* keyUnreadable;
  const char* loadFailed;
};

constexpr SideMessages kServerMessages = {
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideMessages kClientMessages = {
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// The loading of one tunnel; failures are reported at once and remembered.
class TunnelLoader {
 public:
  TunnelLoader(std::size_t index, std::string name, std::string_view configFile, const PassphraseRetry& retry)
      : index_(index), name_(std::move(name)), configFile_(configFile), retry_(retry) {}

  bool Failed() const { return failed_; }

  // The keyword is trimmed here, not where it sets the mode: a padded
  // "required" asks for nothing, yet shows the file wanted CA files.
  void CheckCARequired(const TCPListen& listen) {
    const bool hasCerts = listen.Certs && !listen.Certs->empty();
    const bool hasCAs = listen.CACerts && !listen.CACerts->empty();
    if (hasCerts && !hasCAs && WantsClientCAs(ClientAuthOf(TrimSpace(listen.ClientAuth)))) {
      warn("The CA certificate is required to validate client certificates: %d:%s.", {index_, name_});
    }
  }

  void LoadPairs(std::optional<std::vector<CertKeyPair>>& pairs, const SideMessages& messages) {
    if (!pairs) return;
    for (std::size_t j = 0; j < pairs->size(); ++j) {
      CertKeyPair& pair = (*pairs)[j];
      if (pair.Acme.IsSet()) continue;  // ordered at run time, not read
      const std::string certName = pair.CertFile;
      const std::string keyName = pair.KeyFile;
      readPairFile(certName, j, messages.certRequired, messages.certUnreadable, pair.CertFile, pair.CertPem);
      readPairFile(keyName, j, messages.keyRequired, messages.keyUnreadable, pair.KeyFile, pair.KeyPem);
      if (Error err = testPair(pair, keyName, retry_)) warn(err, messages.loadFailed, {certName});
    }
  }

  void LoadCAs(std::optional<std::vector<std::string>>& names, std::optional<std::vector<CertItem>>& datas) {
    std::vector<CertItem> loaded;
    if (names) {
      for (std::string& name : *names) {
        name = ResolveConfigName(configFile_, name);
        auto text = readMaterial(name);
        if (!text) {
          warn(text.error(), "Failed to read CA certificate file: %s.", {name});
        } else if (PoolCertificates(*text).empty()) {
          warn("Falied to load CA certificate file: %s.", {name});
        } else {
          loaded.push_back(CertItem{name, std::move(*text)});
        }
      }
    }
    datas = std::move(loaded);
  }

  // The CRL files' texts, each list proven signed by one of the side's CAs;
  // their names resolved.
  void LoadCrls(TextListSetting& names, Setting<std::vector<CertItem>>& datas, std::span<const CertItem> cas) {
    if (!names.Value) return;
    std::vector<CertItem> loaded;
    for (std::string& name : *names.Value) {
      name = ResolveConfigName(configFile_, name);
      auto text = readMaterial(name);
      if (!text) {
        warn(text.error(), "Failed to read CRL file: %s.", {name});
      } else if (Error err = CheckRevocationFile(*text, cas)) {
        warn(err, "Failed to load CRL file: %s.", {name});
      } else {
        loaded.push_back(CertItem{name, std::move(*text)});
      }
    }
    datas.Value = std::move(loaded);
  }

  // The ticket-keys file's text, proven to hold keys; its name resolved.
  void LoadTicketKeys(TCPListen& listen) {
    std::optional<std::string>& name = listen.TicketKeys.Value;
    if (!name) return;
    *name = ResolveConfigName(configFile_, *name);
    mode_t mode = 0;
    auto text = readMaterial(*name, &mode);
    if (!text) return warn(text.error(), "Failed to read ticket keys file: %s.", {*name});
    ScopedClear clearText(*text);
    if (auto keys = ParseTicketKeys(*text); !keys) return warn(keys.error(), "Failed to load ticket keys file: %s.", {*name});
    MoveSecret(listen.TicketKeysData.Value.emplace(), *text);
    warnIfOpen(*name, mode);
  }

  // The OCSP response file's bytes in base64, proven to be a response
  // (whether it may be stapled is the listener's to say); its name resolved.
  void LoadOcsp(TCPListen& listen) {
    std::optional<std::string>& name = listen.Ocsp.Value;
    if (OcspSourceOf(listen) != OcspSource::File) return;
    *name = ResolveConfigName(configFile_, *name);
    auto der = ReadRegularFile(*name, kMaxOcspResponse);
    if (!der) return warn(der.error(), "Failed to read OCSP response file: %s.", {*name});
    if (Error err = ParseOcspResponse(*der)) return warn(err, "Failed to load OCSP response file: %s.", {*name});
    listen.OcspData.Value = EncodeBase64(*der);
  }

 private:
  void warn(std::string_view format, FmtArgs args) {
    Warn(format, args);
    failed_ = true;
  }

  void warn(const Error& err, std::string_view format, FmtArgs args) {
    WarnError(err, format, args);
    failed_ = true;
  }

  // Only a warning: the keys are taken, and the tunnel starts. The mode is
  // that of the file read, not of whatever the name means by now.
  void warnIfOpen(const std::string& name, mode_t mode) const {
    if ((mode & kOpenTicketKeys) == 0) return;
    Warn("Tunnel %s: ticket keys file %s is readable or writable by others (mode %s); keep it 0600, or 0640 with "
         "the service's group.",
         {name_, name, octalMode(mode)});
  }

  // Stores the resolved name and the text (empty when unreadable); a blank
  // name leaves both fields as they were.
  void readPairFile(const std::string& name, std::size_t pairIndex, const char* required, const char* unreadable,
                    std::string& file, std::string& pem) {
    if (TrimSpace(name).empty()) {
      warn(required, {index_, name_, pairIndex});
      return;
    }
    file = ResolveConfigName(configFile_, name);
    auto text = readMaterial(file);
    if (!text) warn(text.error(), unreadable, {file});
    pem = text ? std::move(*text) : std::string();
  }

  // Tries the pair with the pass phrase it has, then with those the retry
  // gives, as long as the pass phrase is what fails.
  static Error testPair(CertKeyPair& pair, const std::string& keyName, const PassphraseRetry& retry) {
    for (int attempt = 1;; ++attempt) {
      auto cert = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (cert) return {};
      if (!IsIncorrectPassword(cert.error()) || attempt == kPairAttempts || !retry(keyName, pair)) {
        return cert.error();
      }
    }
  }

  std::size_t index_;
  std::string name_;
  std::string_view configFile_;
  const PassphraseRetry& retry_;
  bool failed_ = false;
};

// At start-up a terminal may be asked: a failed prompt leaves the pass
// phrase as it was, and the next attempt asks again.
bool promptForPassphrase(const std::string& keyName, CertKeyPair& pair) {
  PasswordInput typed = GetPassword(Format("Enter %s pass phrase: ", {keyName}), WriteStderr);
  if (typed.Err) {
    ClearSecret(typed.Text);
  } else {
    MoveSecret(pair.Passphrase, typed.Text);
  }
  return true;
}

}  // namespace

bool LoadTunnelFiles(Tunnel& tunnel, std::size_t index, std::string_view configFile, const PassphraseRetry& retry) {
  TunnelLoader loader(index, tunnel.Name(), configFile, retry);
  loader.CheckCARequired(tunnel.Listen);
  loader.LoadPairs(tunnel.Listen.Certs, kServerMessages);
  loader.LoadCAs(tunnel.Listen.CACerts, tunnel.Listen.CADatas);
  loader.LoadCrls(tunnel.Listen.Crl, tunnel.Listen.CrlDatas, ItemsOf(tunnel.Listen.CADatas));
  loader.LoadTicketKeys(tunnel.Listen);
  loader.LoadOcsp(tunnel.Listen);
  if (tunnel.Connect.ConnectTLS) {
    loader.LoadPairs(tunnel.Connect.Certs, kClientMessages);
    loader.LoadCAs(tunnel.Connect.CACerts, tunnel.Connect.CADatas);
    loader.LoadCrls(tunnel.Connect.Crl, tunnel.Connect.CrlDatas, ItemsOf(tunnel.Connect.CADatas));
  }
  return !loader.Failed();
}

Error LoadAcmeFiles(Config& config, std::string_view configFile) {
  ResolveAcmeStorage(config, configFile);
  if (!config.Acme.Value || !config.Acme.Value->CA.Value) return {};
  AcmeSettings& acme = *config.Acme.Value;
  std::string& name = *acme.CA.Value;
  name = ResolveConfigName(configFile, name);
  auto text = readMaterial(name);
  if (!text) return Error(Format("ca: cannot read %s: %s", {name, text.error().Message()}));
  if (PoolCertificates(*text).empty()) return Error(Format("ca: %s holds no certificate", {name}));
  acme.CAData.Value = std::move(*text);
  return {};
}

void loadFiles(Config& config, std::string_view configFile) {
  if (Error err = LoadAcmeFiles(config, configFile)) Abort(kExitBadContent, err, kAcmeHeading);
  if (!config.Tunnels) return;
  std::vector<Tunnel>& tunnels = *config.Tunnels;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (!LoadTunnelFiles(tunnels[i], i, configFile, promptForPassphrase)) {
      Abort(kExitBadContent, "Failed read certiticate or private key files.");
    }
  }
}

}  // namespace pellaquin
