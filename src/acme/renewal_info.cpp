/*
 * Converts between certificates, a CA's renewal answers and plain values: a certificate becomes
 * the identifier to ask with, a JSON body becomes a window in Unix seconds, and a Retry-After text
 * becomes a bounded pause. The functions share no state and can be called in any order. Malformed
 * input to the first two comes back as an error, while an unusable pause falls back to a default.
 * Times pass from ParseRenewalWindow through timeAt and parseRfc3339 to zoneOffset, and one bad
 * field rejects the whole window.
 */
#include "acme/renewal_info.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/base64url.h"
#include "base/number.h"

namespace pellaquin {
namespace {

using std::chrono::seconds;

constexpr seconds kShortestPause{60};
constexpr seconds kLongestPause{24 * 3600};
constexpr seconds kUsualPause{6 * 3600};

// The content octets of a DER encoding: past its tag and length.
Result<std::string> derContent(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  // The call moves `cursor` past the tag and length, and bit 0x80 of its result marks an error.
  // The encoding 02 03 00 87 65 leaves 00 87 65: the leading zero, which keeps the number
  // positive, is part of the content and must stay.
  if (ASN1_get_object(&cursor, &length, &tag, &tagClass, static_cast<long>(der.size())) & 0x80) {
    return Fail(Error("the serial number's encoding is malformed"));
  }
  return std::string(reinterpret_cast<const char*>(cursor), static_cast<std::size_t>(length));
}

// The seconds east of UTC of an RFC 3339 time's end: "Z" or "+hh:mm" or
// "-hh:mm", after optional fractions of a second (which do not count).
std::optional<std::int64_t> zoneOffset(std::string_view rest) {
  if (rest.starts_with('.')) {
    const auto digits = rest.find_first_not_of("0123456789", 1);
    // A dot needs at least one digit after it, so ".Z" is refused. When digits run to the end,
    // nothing remains and the length check below refuses it.
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
  }
  if (rest == "Z" || rest == "z") return 0;
  int hours = 0;
  int minutes = 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2) {
    return std::nullopt;
  }
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  return (rest[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
}

// "2025-01-02T03:04:05Z", in Unix seconds.
Result<std::int64_t> parseRfc3339(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  // The separator is matched but not counted, hence six fields. `consumed` is set only if the
  // whole pattern matched, and 19 demands full-width fields: "2025-1-02T03:04:05Z" stops at 18 and
  // is refused.
  const bool read = std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                                &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) == 6 &&
                    consumed == 19;
  const bool inRange = parts.tm_mon >= 1 && parts.tm_mon <= 12 && parts.tm_mday >= 1 && parts.tm_mday <= 31 &&
                       parts.tm_hour <= 23 && parts.tm_min <= 59 && parts.tm_sec <= 60;
  // `read` is tested first because substr(19) would throw on a shorter text.
  const auto offset = read && inRange ? zoneOffset(std::string_view(text).substr(19)) : std::nullopt;
  if (!offset) return Fail(Error("\"" + text + "\" is not an RFC 3339 time"));
  // std::tm counts years from 1900 and months from 0. The offset is subtracted to reach UTC:
  // 03:04:05+01:00 is 02:04:05Z.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts)) - *offset;
}

Result<std::int64_t> timeAt(const nlohmann::json& window, const char* key) {
  const auto found = window.find(key);
  if (found == window.end() || !found->is_string()) {
    return Fail(Error(std::string("the suggested window has no \"") + key + "\" time"));
  }
  return parseRfc3339(found->get<std::string>());
}

}  // namespace

Result<std::string> RenewalCertId(X509* leaf) {
  // Both the key identifier and the serial number still belong to `leaf`; only the DER buffer
  // below is allocated for this function, and it is freed as soon as it is copied.
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(leaf);
  if (!keyId) return Fail(Error("the certificate has no authority key identifier"));
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_INTEGER(X509_get0_serialNumber(leaf), &der);
  if (size <= 0) return Fail(Error("the certificate's serial number cannot be encoded"));
  const std::string serial(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  auto content = derContent(serial);
  if (!content) return Fail(content.error());
  const std::string_view keyBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                                  static_cast<std::size_t>(ASN1_STRING_length(keyId)));
  return EncodeBase64Url(keyBytes) + "." + EncodeBase64Url(*content);
}

Result<RenewalWindow> ParseRenewalWindow(const std::string& body) {
  // With exceptions turned off, a body that is not JSON yields a discarded value, which the object
  // check then rejects too.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return Fail(Error("the renewal information is not a JSON object"));
  const auto window = answer.find("suggestedWindow");
  if (window == answer.end() || !window->is_object()) {
    return Fail(Error("the renewal information has no suggested window"));
  }
  auto start = timeAt(*window, "start");
  if (!start) return Fail(start.error());
  auto end = timeAt(*window, "end");
  if (!end) return Fail(end.error());
  // A window whose start and end are equal is accepted.
  if (*end < *start) return Fail(Error("the suggested window ends before it starts"));
  return RenewalWindow{*start, *end};
}

seconds RenewalInfoPause(const std::string& retryAfter) {
  const std::int64_t given = AtoiDef(retryAfter, 0);
  if (given <= 0) return kUsualPause;
  // A given 30 becomes 60 and 100000 becomes 86400.
  return std::clamp(seconds(given), kShortestPause, kLongestPause);
}

}  // namespace pellaquin
