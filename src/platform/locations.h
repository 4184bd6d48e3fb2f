#pragma once

#include <string>

#include "base/error.h"

namespace pellaquin {

// The current user's home directory: HOME when set and not empty, else the
// password database (getent), else what a shell's "cd && pwd" prints.
Result<std::string> HomeDir();

// The directory of the running executable, found from the invocation name as
// a shell finds a command; symbolic links are not resolved.
Result<std::string> ExecDir();

}  // namespace pellaquin
