#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/setting_error.h"

namespace pellaquin {

// Certificates ordered from a CA over ACME: the top-level "acme" object
// says which CA and where keys and certificates are kept; a listener's
// "certs" entry { "acme": [names...] } asks for one certificate.

enum class AcmeKeyType { Ecdsa, Rsa };  // P-256, or RSA of 2048 bits

// The "acme" object, checked and typed.
struct AcmeKeys {
  std::string Directory;  // the CA's directory URL
  std::string Email;      // the account's contact; empty: none
  std::string Storage;    // the directory keys and certificates are kept in, resolved
  std::string CAPem;      // the roots trusted for the CA's HTTPS; empty: the system's
  std::string EabKid;     // external account binding; empty: none
  std::string EabKey;     // its MAC key, decoded
  AcmeKeyType KeyType = AcmeKeyType::Ecdsa;
};

inline constexpr const char* kAcmeHeading = "ACME settings is invalid.";

// The top-level "acme" object's problem, then a tunnel's "acme" entry
// when the file has no such object.
std::optional<SettingFailure> FindAcmeProblem(const Config& config);

// Checks one listening side's "acme" entries: each a list of host names
// (no wildcards: the challenge proves one name at a time), alone in its entry.
Error CheckAcmeEntries(const TCPListen& listen);
// The connecting side presents files only.
Error CheckNoAcmeEntries(const TCPConnect& connect);
// The names of each "acme" entry of a listener, in lower case.
std::vector<std::vector<std::string>> AcmeNamesOf(const TCPListen& listen);

// The typed object of a checked configuration; none without one.
std::optional<AcmeKeys> AcmeKeysOf(const Config& config);

// Resolves the storage directory against the configuration file, as file names are.
void ResolveAcmeStorage(Config& config, std::string_view configFile);

}  // namespace pellaquin
