#include "config/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellaquin {
namespace {

// Long enough to live on the heap, where a cleared string keeps its bytes.
std::string secret(char c) { return std::string(64, c); }

TEST(WipeSecrets, CleansesKeysAndPassPhrasesOfBothSides) {
  Config config;
  Tunnel tunnel;
  tunnel.Listen.Certs = std::vector<CertKeyPair>{{"c", "k", secret('C'), secret('K'), secret('P')}};
  tunnel.Connect.Certs = std::vector<CertKeyPair>{{"c2", "k2", secret('D'), secret('L'), secret('Q')}};
  config.Tunnels = std::vector<Tunnel>{tunnel, Tunnel{}};

  std::vector<const char*> buffers;
  ForEachKeyPair(config, [&](CertKeyPair& pair) {
    buffers.push_back(pair.KeyPem.data());
    buffers.push_back(pair.Passphrase.data());
  });
  ASSERT_EQ(buffers.size(), 4u);
  WipeSecrets(config);

  const Tunnel& wiped = config.Tunnels->front();
  for (const CertKeyPair* pair : {&wiped.Listen.Certs->front(), &wiped.Connect.Certs->front()}) {
    EXPECT_TRUE(pair->KeyPem.empty());
    EXPECT_TRUE(pair->Passphrase.empty());
    EXPECT_EQ(pair->CertPem.size(), 64u);
  }
  EXPECT_EQ(wiped.Listen.Certs->front().KeyFile, "k");
  // The old bytes were overwritten, not only forgotten.
  for (const char* buffer : buffers) EXPECT_EQ(std::string(buffer, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace pellaquin
