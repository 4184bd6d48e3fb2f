// libFuzzer target: DecodeJson on arbitrary text, with every field and with
// the settings alone, must return records or an error, never crash, throw or
// recurse without end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pellaquin::Config config;
  (void)pellaquin::DecodeJson(text, config);
  pellaquin::Config display;
  (void)pellaquin::DecodeJson(text, display, pellaquin::FieldView::Settings);
  return 0;
}
