/*
 * Checks the settings for ordering certificates and turns them into typed keys. Checking and
 * conversion are separate passes: FindAcmeProblem judges the top-level object or, without one,
 * looks for a listener entry that depends on it, while CheckAcmeEntries and CheckNoAcmeEntries
 * judge the "certs" lists. AcmeKeysOf and AcmeNamesOf then read the same records without reporting
 * errors, so they count on those checks having passed. ResolveAcmeStorage rewrites the record in
 * place and has to run before AcmeKeysOf for the keys to carry the resolved directory.
 */
#include "config/acme_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/text.h"
#include "config/config_file.h"
#include "config/server_names.h"

namespace pellaquin {
namespace {

// Absent, not a text and white space alone all count as blank, so a false result also means that
// Value may be dereferenced.
bool isBlank(const TextSetting& setting) { return !setting.Value || TrimSpace(*setting.Value).empty(); }

// A text key: when set, a text; `required` ones not blank either.
Error checkText(std::string_view key, const TextSetting& setting, bool required, std::string_view wanted) {
  if (!setting.IsSet() && !required) return {};
  // An optional key passes with a blank text, so callers that mind blanks test for them
  // themselves.
  if (setting.Value && (!required || !TrimSpace(*setting.Value).empty())) return {};
  if (!setting.IsSet()) return Error(std::string(key) + ": is required");
  return InvalidSetting(key, GivenText(setting), wanted);
}

Error checkDirectory(const TextSetting& directory) {
  if (Error err = checkText("directory", directory, true, "an https:// URL")) return err;
  const std::string& url = *directory.Value;
  if (!url.starts_with("https://") || url.size() == 8 || url.find_first_of(" \t\r\n") != std::string::npos) {
    return InvalidSetting("directory", GivenText(directory), "an https:// URL");
  }
  return {};
}

Error checkEmail(const TextSetting& email) {
  if (Error err = checkText("email", email, false, "an e-mail address")) return err;
  // An empty text is taken like a key left out, not as a malformed address.
  if (!email.Value || email.Value->empty()) return {};
  const std::string& address = *email.Value;
  const auto at = address.find('@');
  const bool plain = address.find_first_of(" \t\r\n,<>") == std::string::npos;
  if (at == std::string::npos || at == 0 || at + 1 == address.size() || !plain) {
    return InvalidSetting("email", GivenText(email), "an e-mail address");
  }
  return {};
}

// Both or neither: a key identifier without its key cannot sign, and the other way round.
Error checkBinding(const AcmeSettings& acme) {
  if (Error err = checkText("eab-kid", acme.EabKid, false, "a key identifier")) return err;
  if (Error err = checkText("eab-hmac-key", acme.EabHmacKey, false, "a base64url key")) return err;
  // Wrongly typed values have failed by now, so blank here means absent or white space.
  if (isBlank(acme.EabKid) != isBlank(acme.EabHmacKey)) {
    return Error("eab-kid, eab-hmac-key: an external account binding needs both");
  }
  if (isBlank(acme.EabHmacKey)) return {};
  // Decoded here just to prove that it can be: AcmeKeysOf decodes the text again and would turn a
  // failure into an empty key.
  const auto key = DecodeBase64Url(TrimSpace(*acme.EabHmacKey.Value));
  if (!key || key->empty()) return Error("eab-hmac-key: the key is not base64url");
  return {};
}

Error checkAcme(const Setting<AcmeSettings>& setting) {
  if (!setting.Value) return InvalidSetting("acme", setting.Invalid, "an object");
  const AcmeSettings& acme = *setting.Value;
  if (Error err = checkDirectory(acme.Directory)) return err;
  if (Error err = checkEmail(acme.Email)) return err;
  if (Error err = checkText("storage", acme.Storage, true, "a directory name")) return err;
  if (Error err = checkText("ca", acme.CA, false, "a file name")) return err;
  // checkText lets a blank optional text through, but a CA file that is given must have a name.
  if (acme.CA.Value && TrimSpace(*acme.CA.Value).empty()) {
    return InvalidSetting("ca", GivenText(acme.CA), "a file name");
  }
  if (Error err = checkBinding(acme)) return err;
  const TextSetting& type = acme.KeyType;
  if (type.IsSet() && type.Value != "ecdsa" && type.Value != "rsa") {
    return InvalidSetting("key-type", GivenText(type), "\"ecdsa\" or \"rsa\"");
  }
  return {};
}

bool hasAcmeEntry(const Tunnel& tunnel) {
  return std::ranges::any_of(ItemsOf(tunnel.Listen.Certs), [](const CertKeyPair& pair) { return pair.Acme.IsSet(); });
}

}  // namespace

std::optional<SettingFailure> FindAcmeProblem(const Config& config) {
  if (config.Acme.IsSet()) {
    if (Error err = checkAcme(config.Acme)) return SettingFailure{kAcmeHeading, "", err};
    return std::nullopt;
  }
  // Reached when there is no top-level object; the first tunnel with an entry is the one the
  // failure names.
  for (const Tunnel& tunnel : ItemsOf(config.Tunnels)) {
    if (hasAcmeEntry(tunnel)) {
      const Error err("certs: an \"acme\" entry needs the top-level \"acme\" object");
      return SettingFailure{kListenHeading, tunnel.Name(), err};
    }
  }
  return std::nullopt;
}

Error CheckAcmeEntries(const TCPListen& listen) {
  for (const CertKeyPair& pair : ItemsOf(listen.Certs)) {
    if (!pair.Acme.IsSet()) continue;
    if (!pair.Acme.Value || pair.Acme.Value->empty()) {
      return InvalidSetting("acme", GivenText(pair.Acme), "a list of host names");
    }
    for (const std::string& name : *pair.Acme.Value) {
      if (!IsHostName(name)) return InvalidSetting("acme", nlohmann::json(name).dump(), "a host name");
    }
    if (!pair.CertFile.empty() || !pair.KeyFile.empty()) {
      return Error("acme: an entry with \"acme\" has no \"cert\" or \"key\"");
    }
  }
  return {};
}

Error CheckNoAcmeEntries(const TCPConnect& connect) {
  for (const CertKeyPair& pair : ItemsOf(connect.Certs)) {
    if (pair.Acme.IsSet()) return Error("acme: only a listener's certificates are ordered");
  }
  return {};
}

std::vector<std::vector<std::string>> AcmeNamesOf(const TCPListen& listen) {
  std::vector<std::vector<std::string>> entries;
  for (const CertKeyPair& pair : ItemsOf(listen.Certs)) {
    // Entries without a list are skipped, so positions in the result count "acme" entries, not
    // "certs" entries.
    if (!pair.Acme.Value) continue;
    std::vector<std::string>& names = entries.emplace_back();
    for (const std::string& name : *pair.Acme.Value) {
      const std::string lower = AsciiLower(name);
      // Compared after lowering, so ["A.example", "a.example"] asks for one name; the first
      // occurrence sets the order.
      if (std::ranges::find(names, lower) == names.end()) names.push_back(lower);
    }
  }
  return entries;
}

std::optional<AcmeKeys> AcmeKeysOf(const Config& config) {
  if (!config.Acme.Value) return std::nullopt;
  const AcmeSettings& acme = *config.Acme.Value;
  AcmeKeys keys;
  keys.Directory = acme.Directory.Value.value_or("");
  keys.Email = acme.Email.Value.value_or("");
  keys.Storage = acme.Storage.Value.value_or("");
  // The roots come from CAData, not from CA, which holds the file's name.
  keys.CAPem = acme.CAData.Value.value_or("");
  if (!isBlank(acme.EabKid)) {
    keys.EabKid = TrimSpace(*acme.EabKid.Value);
    // checkBinding has made sure that a key comes with the identifier, so this Value is there.
    keys.EabKey = DecodeBase64Url(TrimSpace(*acme.EabHmacKey.Value)).value_or("");
  }
  if (acme.KeyType.Value == "rsa") keys.KeyType = AcmeKeyType::Rsa;
  return keys;
}

void ResolveAcmeStorage(Config& config, std::string_view configFile) {
  if (!config.Acme.Value) return;
  std::optional<std::string>& storage = config.Acme.Value->Storage.Value;
  if (storage) *storage = ResolveConfigName(configFile, *storage);
}

}  // namespace pellaquin
