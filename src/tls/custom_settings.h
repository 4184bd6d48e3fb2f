#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellaquin {

// The cipher-suite names the custom settings text accepts, with their IANA
// numbers. TLS 1.3 suites are not configurable.
extern const std::map<std::string, std::uint16_t, std::less<>> cipherSuiteNames;

// What a side's custom settings text asks of its TLS configuration. Unset
// fields leave the library's defaults, except that TLS 1.2 is the lowest
// version and TLS 1.2 offers only ECDHE suites with AEAD ciphers.
struct TlsSettings {
  std::optional<std::uint16_t> MinVersion;  // protocol version numbers, 0x0300 .. 0x0304
  std::optional<std::uint16_t> MaxVersion;
  std::optional<std::vector<std::string>> NextProtos;       // ALPN, in order of preference
  std::optional<std::vector<std::uint16_t>> CipherSuites;   // IANA numbers, in order of preference
  std::optional<std::vector<std::uint16_t>> CurvePreferences;  // IANA group numbers
  bool SessionTicketsDisabled = false;
  bool DynamicRecordSizingDisabled = false;
};

// Applies the entries of the text ("key: value; key: value") to the settings
// in order. Stops at the first bad entry and returns its error; the entries
// before it stay applied.
Error applyCustom(std::string_view text, TlsSettings& settings);

}  // namespace pellaquin
