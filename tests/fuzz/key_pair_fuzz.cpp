// libFuzzer target: X509KeyPair on arbitrary PEM texts and pass phrases must
// give a certificate or an error, never crash, leak or stall. The input's
// first line is the pass phrase; the rest serves as both the certificate
// text and the key text (a key block first, then certificates, is a pair).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/key_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view passphrase = input.substr(0, lf);
  const std::string_view pem = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  (void)pellaquin::X509KeyPair(pem, pem, passphrase);
  return 0;
}
