#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// "allow": the names a peer's certificate must show one of, once its chain
// is verified. Each list may be empty; together they hold one name at least.
struct AllowRules {
  std::vector<std::string> CommonNames;  // "cn": a subject common name, exactly
  std::vector<std::string> Units;        // "ou": a subject organizational unit, exactly
  std::vector<std::string> DnsNames;     // "dns": a DNS name, any case; "*.rest" is one label then rest
  std::vector<std::string> Uris;         // "uri": a URI name, exactly; "prefix/*" is prefix and all below it
};

// What a certificate names, as the rules compare it: its subject's common
// names and organizational units, its DNS and URI subject-alternative names.
struct PeerNames {
  std::vector<std::string> CommonNames{};
  std::vector<std::string> Units{};
  std::vector<std::string> DnsNames{};
  std::vector<std::string> Uris{};
};

// The rules of an "allow" setting; none when it is absent. An empty object,
// an empty list, a blank name, a misplaced "*" or a kind of name other
// than "cn", "ou", "dns" and "uri" is an error naming the key.
Result<std::optional<AllowRules>> ParseAllowRules(const Setting<NamedLists>& allow);

// Whether one name of the certificate matches one of the rules.
bool Admits(const AllowRules& rules, const PeerNames& names);

// The rules as one text, equal for equal rules: what a session admitted
// under them remembers.
std::string RulesText(const AllowRules& rules);

}  // namespace pellaquin
