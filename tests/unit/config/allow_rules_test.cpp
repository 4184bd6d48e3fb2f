/*
 * Takes rules along the path a configuration follows: JSON is decoded into a listener's "allow"
 * setting, ParseAllowRules turns that into typed rules, and Admits or RulesText uses them. allowOf
 * does the first step for each test. rulesOf adds the second and expects it to succeed, so the
 * table of bad values calls ParseAllowRules itself.
 */
#include "config/allow_rules.h"

#include <gtest/gtest.h>

#include "config/json_read.h"

namespace pellaquin {
namespace {

// The "allow" setting of a listener whose "allow" is this JSON.
Setting<NamedLists> allowOf(const std::string& json) {
  Config config;
  // The argument is pasted in unquoted, so it must be a complete JSON value. One of the wrong
  // kind, such as [], still decodes here and is refused later by ParseAllowRules.
  const Error err = DecodeJson(R"({"tunnels": [{"listen": {"allow": )" + json + "}}]}", config);
  EXPECT_FALSE(err) << err.Message();
  return config.Tunnels->at(0).Listen.Allow;
}

AllowRules rulesOf(const std::string& json) {
  // The result has two layers: an error or a value, and inside the value, rules or none. Both must
  // be present; otherwise the failure is recorded and empty rules are returned, so that the caller
  // never dereferences a missing value.
  auto rules = ParseAllowRules(allowOf(json));
  EXPECT_TRUE(rules && *rules) << (rules ? "" : rules.error().Message());
  return rules && *rules ? **rules : AllowRules{};
}

// The kinds of name a case leaves out of its initialiser stay empty, so the peer has no names of
// those kinds.
struct Case {
  const char* rules;
  PeerNames names;
  bool admitted;
};

TEST(AllowRules, AdmitsOnAnyMatchingName) {
  const Case cases[] = {
      {R"({"cn": ["billing"]})", {.CommonNames = {"billing"}}, true},
      {R"({"cn": ["billing"]})", {.CommonNames = {"Billing"}}, false},
      {R"({"cn": ["billing"]})", {.Units = {"billing"}}, false},
      {R"({"ou": ["payments"]})", {.Units = {"ops", "payments"}}, true},
      {R"({"dns": ["API.internal"]})", {.DnsNames = {"api.INTERNAL"}}, true},
      {R"({"dns": ["*.svc.internal"]})", {.DnsNames = {"a.svc.internal"}}, true},
      {R"({"dns": ["*.svc.internal"]})", {.DnsNames = {"a.b.svc.internal"}}, false},
      {R"({"dns": ["*.svc.internal"]})", {.DnsNames = {"svc.internal"}}, false},
      {R"({"dns": ["*.svc.internal"]})", {.DnsNames = {".svc.internal"}}, false},
      {R"({"dns": ["a.svc.internal"]})", {.DnsNames = {"*.svc.internal"}}, false},
      {R"({"dns": ["*.svc.internal"]})", {.DnsNames = {"*.svc.internal"}}, true},
      {R"({"uri": ["spiffe://e.org/ns/prod/*"]})", {.Uris = {"spiffe://e.org/ns/prod"}}, true},
      {R"({"uri": ["spiffe://e.org/ns/prod/*"]})", {.Uris = {"spiffe://e.org/ns/prod/a/b"}}, true},
      {R"({"uri": ["spiffe://e.org/ns/prod/*"]})", {.Uris = {"spiffe://e.org/ns/production"}}, false},
      {R"({"uri": ["spiffe://e.org/ns/prod/*"]})", {.Uris = {"SPIFFE://e.org/ns/prod/a"}}, false},
      {R"({"uri": ["spiffe://e.org/ns/prod"]})", {.Uris = {"spiffe://e.org/ns/prod/a"}}, false},
      {R"({"cn": ["x"], "uri": ["spiffe://e.org/a"]})", {.CommonNames = {"y"}, .Uris = {"spiffe://e.org/a"}}, true},
      {R"({"cn": ["x"], "uri": ["spiffe://e.org/a"]})", {.CommonNames = {"y"}, .Uris = {"spiffe://e.org/b"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Admits(rulesOf(c.rules), c.names), c.admitted) << c.rules;
  }
}

TEST(AllowRules, BadValuesNameTheKey) {
  // Rules that name nothing are errors, not rules that admit everybody or nobody. The kinds are
  // matched by exact case, so "CN" is refused rather than folded to "cn".
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"(allow: {} is not an object of "cn", "ou", "dns" and "uri" lists)"},
      {"[]", R"(allow: [] is not an object of "cn", "ou", "dns" and "uri" lists)"},
      {R"({"cn": "a"})", R"(allow: {"cn":"a"} is not an object of "cn", "ou", "dns" and "uri" lists)"},
      {R"({"dns": []})", "allow.dns: [] is not a list of at least one name"},
      {R"({"ou": [""]})", R"(allow.ou: "" is not a name)"},
      {R"({"cn": [" a"]})", R"(allow.cn: " a" is not a name)"},
      {R"({"CN": ["a"]})", R"(allow: "CN" is not a kind of name; the kinds are "cn", "ou", "dns" and "uri")"},
      {R"({"dns": ["*"]})", R"(allow.dns: "*" is not a DNS name, or "*." and a DNS name)"},
      {R"({"dns": ["*.*.a"]})", R"(allow.dns: "*.*.a" is not a DNS name, or "*." and a DNS name)"},
      {R"({"uri": ["/*"]})", R"(allow.uri: "/*" is not a URI, or a URI ending in "/*")"},
      {R"({"uri": ["spiffe://a/b*"]})", R"(allow.uri: "spiffe://a/b*" is not a URI, or a URI ending in "/*")"},
  };
  for (const auto& [json, message] : cases) {
    const auto rules = ParseAllowRules(allowOf(json));
    ASSERT_FALSE(rules) << json;
    EXPECT_EQ(rules.error().Message(), message);
  }
}

TEST(AllowRules, EqualRulesHaveEqualTexts) {
  // The order of the keys in the file must not show in the text.
  EXPECT_EQ(RulesText(rulesOf(R"({"uri": ["spiffe://u"], "cn": ["a", "b"]})")), RulesText(rulesOf(R"({"cn": ["a", "b"], "uri": ["spiffe://u"]})")));
  // The same name under another kind is a different rule, so the kind has to be part of the text.
  EXPECT_NE(RulesText(rulesOf(R"({"cn": ["a"]})")), RulesText(rulesOf(R"({"ou": ["a"]})")));
}

}  // namespace
}  // namespace pellaquin
