#pragma once

#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace pellaquin {

// Fills the record from one JSON value: an object, or null for "nothing".
// Keys match a field's key exactly, failing that without regard to case;
// unknown keys are ignored at every level; null counts as absent. Integers
// must be written as integers within the signed 64-bit range, and a value of
// the wrong type is an error.
Error DecodeJson(std::string_view text, Config& out);
Error DecodeJson(std::string_view text, display::Config& out);

}  // namespace pellaquin
