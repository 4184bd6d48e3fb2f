#include "config/config_file.h"

#include "base/format.h"
#include "base/path.h"
#include "base/status.h"
#include "base/text.h"
#include "config/backend_list.h"
#include "config/json_read.h"
#include "config/preprocess.h"
#include "config/unix_address.h"
#include "platform/locations.h"
#include "platform/password.h"

namespace pellaquin {

// Tunnels sharing an address by name are told apart by their names.
std::string Tunnel::Name() const { return Label.Value ? *Label.Value : AddressName(); }

std::string Tunnel::AddressName() const {
  std::string names;
  for (const std::string& name : ItemsOf(Listen.ServerNames.Value)) names += (names.empty() ? " " : ",") + name;
  return "<" + SideName(Listen.Addr, Listen.Port) + names + " -> " + BackendsName(Connect) + ">";
}

// The file's text and the plain JSON made from it may hold key texts and
// pass phrases (a hand-off file holds all of them): only the record keeps them.
Error ReadConfigFile(const std::string& path, Config& out, std::vector<std::string>* includedFiles) {
  auto text = ReadConfigText(path);
  if (!text) return text.error();
  ScopedClear clearText(*text);
  auto json = PreprocessJson(*text, path, includedFiles);
  if (!json) return json.error();
  ScopedClear clearJson(*json);
  return DecodeJson(*json, out);
}

std::string ResolveConfigName(std::string_view configFile, std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  return path::Join(path::Dir(configFile), trimmed);
}

namespace {

std::string readFromOption(const std::string& configPath, Config& config) {
  const auto absolute = path::Abs(configPath);
  if (!absolute) Abort(kExitMisuse, absolute.error(), "Cannot get the absolute path to configuration file: %s.", {configPath});
  if (Error err = ReadConfigFile(*absolute, config)) {
    Abort(kExitUnreadable, err, "Failed to read configuration file: %s.", {*absolute});
  }
  return configPath;
}

// True when the candidate was read; false when it does not exist.
bool readCandidate(const std::string& candidate, Config& config) {
  Error err = ReadConfigFile(candidate, config);
  if (!err) return true;
  if (err.NotExist()) {
    config = Config{};  // nothing of a half-read candidate may leak into the next
    return false;
  }
  Abort(kExitUnreadable, err, "Failed to read configuration file: %s.", {candidate});
}

std::string searchConfig(const std::optional<std::string>& invocationName, Config& config) {
  if (const auto home = HomeDir(); !home) {
    WarnError(home.error(), "Failed to fetch home path.");
  } else if (std::string candidate = path::Join(*home, "pellaquin.json"); readCandidate(candidate, config)) {
    return candidate;
  }
  if (const auto dir = ExecDir(invocationName); !dir) {
    WarnError(dir.error(), "Failed to fetch executable path.");
  } else if (std::string candidate = path::Join(*dir, "pellaquin.json"); readCandidate(candidate, config)) {
    return candidate;
  }
  if (readCandidate("/etc/pellaquin/config.json", config)) return "/etc/pellaquin/config.json";
  Abort(kExitBadContent, "Cannot find configuration file.");
}

}  // namespace

std::string readConfig(const std::string& configPath, const std::optional<std::string>& invocationName,
                       Config& config) {
  if (!configPath.empty()) return readFromOption(configPath, config);
  return searchConfig(invocationName, config);
}

}  // namespace pellaquin
