// libFuzzer target: the JSON display formatter on arbitrary text, widths and
// key columns must neither crash nor loop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/json_format.h"

namespace {

// Takes eight bytes from the front of the input as a signed integer.
std::int64_t takeInt(std::string_view& input) {
  std::int64_t value = 0;
  const std::size_t n = std::min(sizeof value, input.size());
  std::memcpy(&value, input.data(), n);
  input.remove_prefix(n);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::int64_t keyColumn = takeInt(input);
  const std::int64_t width = takeInt(input);
  const std::int64_t displayWidth = width % 256;  // the formatters at widths a terminal has
  (void)pellaquin::ColorJSON(input, "1;33", displayWidth);
  (void)pellaquin::PlainJSON(input, displayWidth);
  (void)pellaquin::multiLines(input, keyColumn, width, ">>");
  (void)pellaquin::multiLines(input, keyColumn % 512, displayWidth, "");
  return 0;
}
