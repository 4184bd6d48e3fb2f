#include "config/display.h"

#include <unistd.h>

#include "base/format.h"
#include "base/status.h"
#include "base/text.h"
#include "config/json_format.h"
#include "config/json_read.h"
#include "config/json_write.h"
#include "config/preprocess.h"
#include "config/records.h"
#include "config/secrets.h"

namespace pellaquin {

namespace {

constexpr int kDisplayWidth = 120;

// Absent lists are shown as [] rather than null; the tunnel list itself is
// shown as it was read.
void fillAbsentLists(Config& config) {
  if (!config.Tunnels) return;
  for (Tunnel& tunnel : *config.Tunnels) {
    for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      if (!*certs) certs->emplace();
    }
    for (auto* ca : {&tunnel.Listen.CACerts, &tunnel.Connect.CACerts}) {
      if (!*ca) ca->emplace();
    }
  }
}

bool blank(const std::string& text) { return TrimSpace(text).empty(); }

// The external account binding's MAC key is a secret like a pass phrase.
std::string* eabKeyOf(Config& config) {
  if (!config.Acme.Value || !config.Acme.Value->EabHmacKey.Value) return nullptr;
  std::string* key = &*config.Acme.Value->EabHmacKey.Value;
  return blank(*key) ? nullptr : key;
}

void maskPassphrases(Config& config, bool show) {
  if (show) {
    bool any = eabKeyOf(config) != nullptr;
    ForEachKeyPair(config, [&](const CertKeyPair& cert) { any = any || !blank(cert.Passphrase); });
    if (any && ::getuid() != 0) Abort(kExitUnreadable, "Displaying pass phrases requires running as root.");
    return;
  }
  ForEachKeyPair(config, [](CertKeyPair& cert) {
    if (!blank(cert.Passphrase)) cert.Passphrase.assign(cert.Passphrase.size(), '*');
  });
  if (std::string* key = eabKeyOf(config)) key->assign(key->size(), '*');
}

}  // namespace

void showConfig(const std::string& configFile, DisplayChoice choice) {
  const auto text = ReadConfigText(configFile);
  if (!text) Abort(kExitUnreadable, text.error(), "Failed to read configuration file: %s.", {configFile});
  const auto json = PreprocessJson(*text, configFile);
  if (!json) Abort(kExitUnreadable, json.error(), "Failed to preprocess configuration file: %s.", {configFile});
  // Read for display alone: no loaded material, whatever the file holds.
  Config config;
  if (Error err = DecodeJson(*json, config, FieldView::Settings)) {
    Abort(kExitUnreadable, err, "Failed to parse configuration file: %s.", {configFile});
  }
  fillAbsentLists(config);
  maskPassphrases(config, choice.Passphrases);

  // The writer replaces invalid UTF-8 instead of failing, so an error here
  // is not a matter of the file's content.
  const auto encoded = EncodeJson(config, 4, FieldView::Settings);
  if (!encoded) Abort(kExitSystem, encoded.error(), "Failed to convert configuration.");
  std::string out = Format(choice.Mono ? "Configuration file: %s\n"
                                      : "\033[1;1mConfiguration file: \033[0m\033[38;5;19m%s\033[0m\n",
                           {configFile});
  out += choice.Mono ? PlainJSON(*encoded, kDisplayWidth) : ColorJSON(*encoded, "", kDisplayWidth);
  WriteStdout(out);
}

}  // namespace pellaquin
