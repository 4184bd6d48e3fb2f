#pragma once

#include <string>

#include "base/error.h"
#include "config/record_fields.h"
#include "config/records.h"

namespace pellaquin {

// The record as JSON text: keys in record order, one key or list element per
// line indented by `indent` spaces per level, no final line feed. An absent
// list is written as null, an empty one as []. "<", ">", "&", U+2028 and
// U+2029 are written as \u escapes, so the text is safe to embed anywhere.
// With FieldView::Settings the loaded material is left out.
Result<std::string> EncodeJson(const Config& config, int indent, FieldView view = FieldView::All);

// Whether EncodeJson writes the text as it is: invalid UTF-8 would be replaced.
bool EncodesAsIs(const std::string& text);

}  // namespace pellaquin
