#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace pellaquin {

// The current user's home directory: HOME when set and not empty, else the
// password database (getent), else what a shell's "cd && pwd" prints.
Result<std::string> HomeDir();

// The directory of the running executable, found from its invocation name
// (the first element of the argument vector; none when that was empty) as a
// shell finds a command; symbolic links are not resolved.
Result<std::string> ExecDir(const std::optional<std::string>& invocationName);

}  // namespace pellaquin
