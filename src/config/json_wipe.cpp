#include "config/json_wipe.h"

#include <vector>

#include "platform/password.h"

namespace pellaquin {

void WipeStrings(nlohmann::ordered_json& value) {
  // A list of values still to visit, not recursion: documents nest as deep as
  // their text says.
  std::vector<nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::ordered_json& next = *pending.back();
    pending.pop_back();
    if (next.is_string()) ClearSecret(next.get_ref<std::string&>());
    // Iterating a scalar would visit the scalar itself.
    if (!next.is_structured()) continue;
    for (nlohmann::ordered_json& child : next) pending.push_back(&child);
  }
}

}  // namespace pellaquin
