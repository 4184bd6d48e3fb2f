#include "tls/peer_verify.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

// PEM text of a payload, as the CA files hold it (the type is never looked at).
std::string pem(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

const std::string kLeaf = "leaf-der";     // base64 bGVhZi1kZXI=
const std::string kIssuer = "issuer-der";  // base64 aXNzdWVyLWRlcg==
const std::string kOther = "other";        // base64 b3RoZXI=

TEST(VerifyPinnedCert, Table) {
  const CertItem leafFile{"leaf.pem", "junk before\n" + pem("CERTIFICATE", "bGVhZi1kZXI=") + "after"};
  const CertItem issuerFile{"ca.pem", pem("CERTIFICATE", "aXNzdWVyLWRlcg==")};
  const CertItem thirdBlock{"mixed.pem", pem("EC PARAMETERS", "b3RoZXI=") + pem("PRIVATE KEY", "b3RoZXI=") +
                                             pem("ANYTHING", "bGVhZi1kZXI=")};
  struct Case {
    const char* what;
    std::vector<std::string> presented;
    bool verified;
    std::vector<CertItem> ca;
    bool passes;
  };
  const Case cases[] = {
      {"own certificate pinned", {kLeaf}, false, {leafFile}, true},
      {"issuer only, chain not verified", {kLeaf, kIssuer}, false, {issuerFile}, false},
      {"issuer presented, chain verified", {kLeaf, kIssuer}, true, {issuerFile}, true},
      {"issuer pinned but not presented", {kLeaf}, true, {issuerFile}, false},
      {"pinned copy after an unpinned leaf", {kOther, kLeaf}, false, {leafFile}, false},
      {"third block of any type", {kLeaf}, false, {thirdBlock}, true},
      {"second CA file", {kLeaf}, false, {issuerFile, leafFile}, true},
      {"no certificate", {}, true, {leafFile}, false},
      {"no CA data", {kLeaf}, true, {}, false},
      {"prefix of a pinned payload", {"leaf"}, false, {leafFile}, false},
  };
  for (const Case& c : cases) {
    const Error err = verifyPinnedCert(c.presented, c.verified, c.ca, "Failed to verify client certificate");
    EXPECT_EQ(!err, c.passes) << c.what;
    if (err) {
      EXPECT_EQ(err.Message(), "Failed to verify client certificate") << c.what;
    }
  }
}

}  // namespace
}  // namespace pellaquin
