#pragma once

#include <cstdint>
#include <optional>

namespace pellaquin {

// What the process uses of the system, as its metrics show it; a figure
// the system does not tell is absent.
struct ProcessUsage {
  std::optional<std::int64_t> OpenDescriptors;
  std::optional<std::int64_t> MaxDescriptors;  // the soft limit
  std::optional<std::int64_t> ResidentBytes;
};

ProcessUsage ReadProcessUsage();

}  // namespace pellaquin
