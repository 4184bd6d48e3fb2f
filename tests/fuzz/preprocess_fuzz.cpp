// libFuzzer target: PreprocessJson on arbitrary text must return text or an
// error, never crash, read out of bounds or recurse without end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/preprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Include lines may name any file; device and kernel files can be endless
  // or block, which would stall the run rather than find a fault.
  for (std::string_view tree : {"/dev", "/proc", "/sys"}) {
    if (text.find(tree) != std::string_view::npos) return -1;
  }
  (void)pellaquin::PreprocessJson(text, "fuzz/input.json");
  return 0;
}
