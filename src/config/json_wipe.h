#pragma once

#include <nlohmann/json.hpp>

namespace pellaquin {

// Overwrites and empties every string value of the document: a document
// made from the configuration holds copies of its key texts and pass phrases.
void WipeStrings(nlohmann::ordered_json& value);

}  // namespace pellaquin
