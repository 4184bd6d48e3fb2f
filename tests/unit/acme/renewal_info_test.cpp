/*
 * Covers the three steps of asking a CA when to renew: naming the certificate, reading the
 * suggested window from the answer, and choosing the pause before asking again. The identifier is
 * checked against a fixed certificate whose key identifier and serial are known. Windows are
 * compared as Unix seconds, and refusals by a part of their message, so that each bad body is seen
 * to fail for its own reason.
 */
#include "acme/renewal_info.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace pellaquin {
namespace {

// Made with openssl: its issuer's key identifier and its serial number
// 0x87654321 as `openssl x509 -noout -serial -ext authorityKeyIdentifier`
// prints them:
//   serial=87654321
//   69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4
constexpr const char* kLeaf = R"(-----BEGIN CERTIFICATE-----
MIIBYDCCAQagAwIBAgIFAIdlQyEwCgYIKoZIzj0EAwIwEzERMA8GA1UEAwwIYXJp
LnRlc3QwHhcNMjYxMjE4MTAzMzUyWhcNMzYxMjE1MTAzMzUyWjAYMRYwFAYDVQQD
DA1sZWFmLmFyaS50ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAED7luC4ar
XIrdTuLymZhmQpAAmmsNmSVTHeM6Lgtreml0ys2bn97SDctprtWQpYw6Qalhty99
PVUC/KQ8N4L3oaNCMEAwHwYDVR0jBBgwFoAUaYhba4dGQEHhs3uEe6CuLN4ByNQw
HQYDVR0OBBYEFGavKm+zArvfc+FV9PxWZjoXb/dmMAoGCCqGSM49BAMCA0gAMEUC
IQDOgpk4GhsmGiQwwOZ+aky1Gd/dXWk9PqR7aiI5aYm/JwIgZzaHGsnyp50IKji1
7tbocqHTYZDGi5/FDhrzElMEZkY=
-----END CERTIFICATE-----
)";

X509Ptr parse(const char* pem) {
  // The length -1 makes OpenSSL measure the text up to its NUL. The BIO reads the caller's memory
  // without copying it, so the text must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem, -1));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(RenewalCertId, IsTheKeyIdentifierAndTheSerialsContentOctets) {
  X509Ptr leaf = parse(kLeaf);
  ASSERT_TRUE(leaf);
  auto id = RenewalCertId(leaf.get());
  ASSERT_TRUE(id) << id.error().Message();
  // The serial's high bit is set: its DER content starts with a zero octet.
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
}

TEST(ParseRenewalWindow, ReadsRfc3339Times) {
  auto window = ParseRenewalWindow(
      R"({"suggestedWindow": {"start": "2025-01-02T03:04:05Z", "end": "2025-01-02T05:04:05.250+01:00"},
          "explanationURL": "https://ca.test/why"})");
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(window->Start, 1735787045);
  // 05:04:05.250 at +01:00 is 04:04:05.250 UTC, one hour after the start; the fraction is dropped.
  EXPECT_EQ(window->End, 1735787045 + 3600);
}

TEST(ParseRenewalWindow, RefusesWhatIsNotAWindow) {
  const std::pair<const char*, const char*> cases[] = {
      {"<html>", "not a JSON object"},
      {R"({"window": {}})", "no suggested window"},
      {R"({"suggestedWindow": {"end": "2025-01-02T03:04:05Z"}})", "no \"start\" time"},
      {R"({"suggestedWindow": {"start": "2025-01-02T03:04:05Z", "end": 5}})", "no \"end\" time"},
      {R"({"suggestedWindow": {"start": "2025-01-02 03:04:05", "end": "2025-01-02T03:04:05Z"}})",
       "is not an RFC 3339 time"},
      {R"({"suggestedWindow": {"start": "2025-01-02T03:04:05+0100", "end": "2025-01-02T03:04:05Z"}})",
       "is not an RFC 3339 time"},
      {R"({"suggestedWindow": {"start": "2025-13-02T03:04:05Z", "end": "2025-01-02T03:04:05Z"}})",
       "is not an RFC 3339 time"},
      {R"({"suggestedWindow": {"start": "2025-01-02T03:04:06Z", "end": "2025-01-02T03:04:05Z"}})",
       "ends before it starts"},
  };
  for (const auto& [body, message] : cases) {
    auto window = ParseRenewalWindow(body);
    ASSERT_FALSE(window) << body;
    // Only a part of the message is looked for, since it may hold more, such as the offending
    // text.
    EXPECT_NE(window.error().Message().find(message), std::string::npos) << window.error().Message();
  }
}

TEST(RenewalInfoPause, KeepsRetryAfterBetweenAMinuteAndADay) {
  using std::chrono::seconds;
  // A missing or unreadable header gives six hours. A readable one is clamped: 5 rises to 60
  // seconds, 7200 stays, and 999999 falls to 86400.
  EXPECT_EQ(RenewalInfoPause(""), seconds(6 * 3600));
  EXPECT_EQ(RenewalInfoPause("soon"), seconds(6 * 3600));
  EXPECT_EQ(RenewalInfoPause("5"), seconds(60));
  EXPECT_EQ(RenewalInfoPause("7200"), seconds(7200));
  EXPECT_EQ(RenewalInfoPause("999999"), seconds(86400));
}

}  // namespace
}  // namespace pellaquin
