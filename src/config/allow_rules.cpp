/*
 * Parses the lists of names a certificate may be admitted by and matches certificates against
 * them. One table ties each key to its member of AllowRules, and both ParseAllowRules and
 * RulesText go through it, so a new kind needs an entry there as well as a line in Admits. The
 * matchers take well-formed rules for granted: the star handling in dnsMatches and uriMatches
 * relies on checkName having refused misplaced stars during parsing.
 */
#include "config/allow_rules.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

constexpr std::string_view kWanted = R"(an object of "cn", "ou", "dns" and "uri" lists)";

using RuleList = std::vector<std::string> AllowRules::*;

struct RuleKind {
  const char* key;
  RuleList list;
};

// The order here is the order of the lines in RulesText, so moving an entry can change the text
// for the same rules.
constexpr std::array<RuleKind, 4> kKinds{{
    {"cn", &AllowRules::CommonNames},
    {"ou", &AllowRules::Units},
    {"dns", &AllowRules::DnsNames},
    {"uri", &AllowRules::Uris},
}};

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// A DNS rule is a name, or "*." and a name: the star stands for one whole label.
bool validDnsRule(std::string_view name) {
  // "*.example.com" is judged as "example.com"; "*." leaves nothing and "a.*.com" still has a
  // star, so both fail.
  if (name.starts_with("*.")) name.remove_prefix(2);
  return !name.empty() && name.find('*') == std::string_view::npos && !name.starts_with('.') && !name.ends_with('.');
}

// A URI rule names one URI, or ends in "/*" to name a path and all below it.
bool validUriRule(std::string_view uri) {
  if (uri.ends_with("/*")) uri.remove_suffix(1);
  return uri.size() > 1 && uri.find('*') == std::string_view::npos;
}

Error checkName(const std::string& key, const std::string& name) {
  // Surrounding white space is refused rather than trimmed, since matching compares the name as
  // written.
  if (TrimSpace(name).empty() || name != TrimSpace(name)) return InvalidSetting(key, quoted(name), "a name");
  if (key == "allow.dns" && !validDnsRule(name)) {
    return InvalidSetting(key, quoted(name), "a DNS name, or \"*.\" and a DNS name");
  }
  if (key == "allow.uri" && !validUriRule(name)) {
    return InvalidSetting(key, quoted(name), "a URI, or a URI ending in \"/*\"");
  }
  return {};
}

bool dnsMatches(const std::string& rule, const std::string& name) {
  if (EqualFold(rule, name)) return true;
  // A certificate name with a star of its own can match just by the equality above; a wildcard
  // rule does not cover it.
  if (!rule.starts_with("*.") || name.find('*') != std::string::npos) return false;
  const std::string_view rest = std::string_view(rule).substr(1);  // ".example.com"
  const std::size_t dot = name.find('.');
  // For "*.example.com", "a.example.com" leaves ".example.com" from its first dot and matches;
  // "a.b.example.com" leaves ".b.example.com" and "example.com" leaves ".com", which do not.
  return dot != std::string::npos && dot > 0 && EqualFold(std::string_view(name).substr(dot), rest);
}

bool uriMatches(const std::string& rule, const std::string& uri) {
  if (!rule.ends_with("/*")) return rule == uri;
  const std::string_view below = std::string_view(rule).substr(0, rule.size() - 1);  // ".../prod/"
  return uri.starts_with(below) || uri == below.substr(0, below.size() - 1);
}

template <typename Match>
bool anyMatches(const std::vector<std::string>& rules, const std::vector<std::string>& names, Match match) {
  return std::ranges::any_of(rules, [&](const std::string& rule) {
    return std::ranges::any_of(names, [&](const std::string& name) { return match(rule, name); });
  });
}

bool exactly(const std::string& rule, const std::string& name) { return rule == name; }

}  // namespace

Result<std::optional<AllowRules>> ParseAllowRules(const Setting<NamedLists>& allow) {
  if (!allow.IsSet()) return std::optional<AllowRules>();
  if (!allow.Value || allow.Value->Entries.empty()) {
    return Fail(InvalidSetting("allow", allow.Value ? "{}" : allow.Invalid, kWanted));
  }
  AllowRules rules;
  for (const auto& [kind, names] : allow.Value->Entries) {
    const auto known = std::ranges::find_if(kKinds, [&](const RuleKind& k) { return kind == k.key; });
    if (known == kKinds.end()) {
      return Fail(Error(Format("allow: %q is not a kind of name; the kinds are \"cn\", \"ou\", \"dns\" and \"uri\"", {kind})));
    }
    const std::string key = "allow." + kind;
    if (names.empty()) return Fail(InvalidSetting(key, "[]", "a list of at least one name"));
    for (const std::string& name : names) {
      if (Error err = checkName(key, name)) return Fail(err);
    }
    std::vector<std::string>& list = rules.*(known->list);
    list.insert(list.end(), names.begin(), names.end());
  }
  return std::optional<AllowRules>(std::move(rules));
}

bool Admits(const AllowRules& rules, const PeerNames& names) {
  // One match in one list is enough, so an added rule can admit more but not less; an empty list
  // matches nothing and blocks nothing.
  return anyMatches(rules.CommonNames, names.CommonNames, exactly) || anyMatches(rules.Units, names.Units, exactly) ||
         anyMatches(rules.DnsNames, names.DnsNames, dnsMatches) || anyMatches(rules.Uris, names.Uris, uriMatches);
}

std::string RulesText(const AllowRules& rules) {
  std::string text;
  for (const RuleKind& kind : kKinds) {
    // The key on each line keeps a "cn" rule apart from an "ou" rule of the same name.
    for (const std::string& name : rules.*(kind.list)) text += std::string(kind.key) + '\t' + name + '\n';
  }
  return text;
}

}  // namespace pellaquin
