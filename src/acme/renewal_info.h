#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// A CA's renewal information for one certificate (RFC 9773): the window in
// which it would have the certificate renewed, in Unix seconds.
struct RenewalWindow {
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

// The name the CA knows the certificate by: the base64url of its authority
// key identifier, a dot, the base64url of its serial number's DER content.
Result<std::string> RenewalCertId(X509* leaf);

// The window of an answer's JSON body; an error says what is wrong with it.
Result<RenewalWindow> ParseRenewalWindow(const std::string& body);

// When to ask again, from the answer's Retry-After (seconds): a day at most
// and a minute at least, so that a CA can neither silence nor flood us; six
// hours when it says nothing usable.
std::chrono::seconds RenewalInfoPause(const std::string& retryAfter);

}  // namespace pellaquin
