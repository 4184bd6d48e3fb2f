#pragma once

#include <string_view>

#include "base/error.h"
#include "config/record_fields.h"
#include "config/records.h"

namespace pellaquin {

// Fills the record from one JSON value: an object, or null for "nothing".
// Keys match a field's key exactly, failing that without regard to case;
// unknown keys are ignored at every level; null counts as absent. Integers
// must be written as integers within the signed 64-bit range, and a value of
// the wrong type is an error. With FieldView::Settings the keys of loaded
// material are ignored too.
Error DecodeJson(std::string_view text, Config& out, FieldView view = FieldView::All);

}  // namespace pellaquin
