#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// Turns text in the configuration dialect into plain JSON text: drops
// whole-line comments ("#", "//"), splices in the files of include lines
// ("%name", relative to the directory of `path`), joins values continued
// with a trailing " \" and checks each line's leading delimiter against the
// text gathered before it. `path` names the text in messages. Errors of
// included files pass up unchanged; a missing include gives the platform's
// "does not exist" error, so the configuration search treats it as a
// missing file.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// The delimiter check for one line: whether `fragment` may follow the
// `gathered` text, judged by the fragment's first byte and the last byte of
// what was gathered. The error names the line number and the path.
Error checkJsonError(std::string_view gathered, std::string_view fragment, const std::string& path, int line);

}  // namespace pellaquin
