#include "tls/context.h"

#include <gtest/gtest.h>

#include <string>

namespace pellaquin {
namespace {

std::string ciphersOf(SSL_CTX* context) {
  std::string names;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(list, i);
    if (std::string(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") continue;  // TLS 1.3 suites stay as they are
    names += std::string(names.empty() ? "" : " ") + SSL_CIPHER_standard_name(cipher);
  }
  return names;
}

TEST(NewContext, DefaultsAreTls12AtLeast) {
  auto context = NewContext(true, TlsSettings{});
  ASSERT_TRUE(context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_2_VERSION);
}

TEST(NewContext, DefaultTls12SuitesAreEcdheWithAeadOnBothSides) {
  for (const bool server : {true, false}) {
    TlsSettings settings;
    ASSERT_FALSE(applyCustom("minversion: tls1.2; nextprotos: h2", settings));
    auto context = NewContext(server, settings);
    ASSERT_TRUE(context);
    EXPECT_EQ(ciphersOf(context->get()),
              "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 "
              "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 "
              "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256")
        << server;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_2_VERSION);
    // A side that lets TLS 1.0 in keeps the suites its clients need.
    TlsSettings legacy;
    ASSERT_FALSE(applyCustom("minversion: tls1.0", legacy));
    auto old = NewContext(server, legacy);
    ASSERT_TRUE(old);
    EXPECT_NE(ciphersOf(old->get()).find("_CBC_"), std::string::npos) << server;
  }
}

TEST(NewContext, SuitesMapOntoTheLibraryByNumberInOrder) {
  TlsSettings settings;
  for (const auto& [name, number] : cipherSuiteNames) {
    TlsSettings one;
    ASSERT_FALSE(applyCustom("ciphersuites:" + name, one));
    auto context = NewContext(false, one);
    ASSERT_TRUE(context) << name;
    const std::string chosen = ciphersOf(context->get());
    if (name.find("rc4") != std::string::npos || name.find("3des") != std::string::npos) {
      // This library has neither RC4 nor 3DES: nothing of TLS 1.2 is left to offer, TLS 1.3 still works.
      EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_3_VERSION) << name;
    } else {
      EXPECT_EQ(chosen.find(' '), std::string::npos) << name << ": " << chosen;
      EXPECT_NE(chosen.find("TLS_"), std::string::npos) << name << ": " << chosen;
    }
  }
  ASSERT_FALSE(applyCustom("ciphersuites: ecdhe_rsa-aes_256_gcm_sha384, rsa-aes_128_cbc_sha", settings));
  auto context = NewContext(false, settings);
  ASSERT_TRUE(context);
  EXPECT_EQ(ciphersOf(context->get()), "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_RSA_WITH_AES_128_CBC_SHA");
}

TEST(NewContext, VersionsCurvesAndTickets) {
  TlsSettings settings;
  ASSERT_FALSE(applyCustom("minversion:tls1.3;maxversion:tls1.3;curvepreferences:x25519,p256,x25519;"
                           "sessionticketsdisabled:true",
                           settings));
  auto context = NewContext(true, settings);
  ASSERT_TRUE(context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context->get()), TLS1_3_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(context->get()) & SSL_OP_NO_TICKET);
  EXPECT_EQ(SSL_CTX_get_num_tickets(context->get()), 0u);
}

}  // namespace
}  // namespace pellaquin
