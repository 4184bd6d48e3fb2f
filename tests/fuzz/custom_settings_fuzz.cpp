// libFuzzer target: the custom settings text, parsed and then applied to a
// server and a client context, must give settings or an error, never crash
// or leak what a context holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/context.h"
#include "tls/custom_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pellaquin::TlsSettings settings;
  if (pellaquin::applyCustom(text, settings)) return 0;
  for (bool server : {true, false}) (void)pellaquin::NewContext(server, settings);
  return 0;
}
