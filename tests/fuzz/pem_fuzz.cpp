// libFuzzer target: DecodePem over every block of arbitrary text must never
// crash or read out of bounds, and each block found must leave a shorter
// tail of the text, so that a caller's loop over the blocks ends. (An empty
// tail may point anywhere: only its size and contents are compared.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  for (std::size_t left = rest.size(); pellaquin::DecodePem(rest); left = rest.size()) {
    if (rest.size() >= left || !text.ends_with(rest)) std::abort();
  }
  return 0;
}
