#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellaquin {

// The most bytes of one configuration file, and of the text that a file
// makes with its includes spliced in: far beyond any real configuration,
// and small enough that a wrong name costs little.
inline constexpr std::size_t kMaxConfigText = 16 << 20;

// Reads one file of the configuration dialect: a regular file of at most
// kMaxConfigText bytes (see ReadRegularFile for the errors).
Result<std::string> ReadConfigText(const std::string& path);

// Turns text in the configuration dialect into plain JSON text: drops
// whole-line comments ("#", "//"), splices in the files of include lines
// ("%name", relative to the directory of `path`), joins values continued
// with a trailing " \" and checks each line's leading delimiter against the
// text gathered before it. `path` names the text in messages. Errors of
// included files pass up unchanged; a missing include gives the platform's
// "does not exist" error, so the configuration search treats it as a
// missing file. Text beyond kMaxConfigText bytes in all is an error.
// When `includedFiles` is given, the name of every file included is added to it.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path,
                                   std::vector<std::string>* includedFiles = nullptr);

// The delimiter check for one line: whether `fragment` may follow the
// `gathered` text, judged by the fragment's first byte and the last byte of
// what was gathered. The error names the line number and the path.
Error checkJsonError(std::string_view gathered, std::string_view fragment, const std::string& path, int line);

}  // namespace pellaquin
