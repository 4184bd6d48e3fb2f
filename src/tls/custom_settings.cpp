/*
 * Parses the custom settings text into TlsSettings. applyCustom cuts the text at ";" and each
 * entry at its first ":", then applyEntry picks the field by the lowercased key and converts the
 * value through the name tables. Values are only checked against those tables here; nothing
 * touches OpenSSL until a context is built from the result. Lists are built aside and stored once
 * complete, so a bad element leaves that field as it was.
 */
#include "tls/custom_settings.h"

#include <array>

#include "base/text.h"

namespace pellaquin {

// Keys are lowercase because the text is lowercased before the lookup. std::less<> lets find take
// a string_view without building a string.
const std::map<std::string, std::uint16_t, std::less<>> cipherSuiteNames = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
};

namespace {

// Keeps empty pieces: "a,,b" gives three parts and an empty text gives one empty part. The parts
// are views into s, so s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

Error invalid(std::string_view setting, std::string_view value) {
  return Error("Invalid custom setting: \"" + std::string(setting) + ": " + std::string(value) + "\"");
}

// Expects lowercase input and matches the whole name: "tls1.2" gives 0x0303, while "tls12" gives
// nothing.
std::optional<std::uint16_t> versionNamed(std::string_view lowered) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> versions{{
      {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}, {"tls1.2", 0x0303}, {"tls1.3", 0x0304}}};
  for (const auto& [name, number] : versions) {
    if (lowered == name) return number;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> curveNamed(std::string_view lowered) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 4> curves{
      {{"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}}};
  for (const auto& [name, number] : curves) {
    if (lowered == name) return number;
  }
  return std::nullopt;
}

// Compares the value as written, so "True" is refused although keys and most other names ignore
// case. On failure out is unchanged.
Error parseBool(std::string_view setting, std::string_view value, bool& out) {
  if (value == "true") {
    out = true;
  } else if (value == "false") {
    out = false;
  } else {
    return invalid(setting, value);
  }
  return {};
}

Error applyEntry(std::string_view key, std::string_view value, TlsSettings& settings) {
  // Used for versions and suites. ALPN names are case-sensitive, so nextProtos takes the original
  // value.
  const std::string lowered = AsciiLower(value);
  if (key == "maxversion" || key == "minversion") {
    const auto version = versionNamed(lowered);
    if (!version) return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value);
    (key == "maxversion" ? settings.MaxVersion : settings.MinVersion) = *version;
  } else if (key == "nextprotos") {
    std::vector<std::string> protos;
    // An empty value stores a list holding one empty name; such names are dropped when the context
    // encodes the list.
    for (std::string_view p : split(value, ',')) protos.emplace_back(TrimSpace(p));
    settings.NextProtos = std::move(protos);
  } else if (key == "ciphersuites") {
    std::vector<std::uint16_t> suites;
    for (std::string_view element : split(lowered, ',')) {
      const std::string_view name = TrimSpace(element);
      const auto found = cipherSuiteNames.find(name);
      // A trailing comma fails here too, because the piece after it is empty and matches no suite.
      if (found == cipherSuiteNames.end()) return invalid("cipherSuites", name);
      suites.push_back(found->second);
    }
    settings.CipherSuites = std::move(suites);
  } else if (key == "curvepreferences") {
    std::vector<std::uint16_t> curves;
    for (std::string_view element : split(value, ',')) {
      const std::string_view name = TrimSpace(element);
      // Lowercased only for the lookup, so the error quotes the name as it was typed.
      const auto curve = curveNamed(AsciiLower(name));
      if (!curve) return invalid("CurvePreferences", name);
      curves.push_back(*curve);
    }
    settings.CurvePreferences = std::move(curves);
  } else if (key == "sessionticketsdisabled") {
    return parseBool("SessionTicketsDisabled", value, settings.SessionTicketsDisabled);
  } else if (key == "dynamicrecordsizingdisabled") {
    return parseBool("DynamicRecordSizingDisabled", value, settings.DynamicRecordSizingDisabled);
  } else {
    return Error("Unknown custom setting: \"" + std::string(key) + "\"");
  }
  return {};
}

}  // namespace

Error applyCustom(std::string_view text, TlsSettings& settings) {
  for (std::string_view entry : split(text, ';')) {
    const std::size_t colon = entry.find(':');
    // Text without a colon is skipped, not refused; this is what lets an empty text or a trailing
    // ";" pass.
    if (colon == std::string_view::npos) continue;
    const std::string key = AsciiLower(TrimSpace(entry.substr(0, colon)));
    // " minVersion : TLS1.2" arrives as key "minversion" and value "TLS1.2", and sets MinVersion
    // to 0x0303. When a key occurs twice, the later entry replaces the earlier one.
    if (Error err = applyEntry(key, TrimSpace(entry.substr(colon + 1)), settings)) return err;
  }
  return {};
}

}  // namespace pellaquin
