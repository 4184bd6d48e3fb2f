#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellaquin {

// Whether LookPath accepts a match found through a relative PATH entry (an
// empty entry stands for the current directory). A program about to be
// started under another identity must not be picked up from wherever the
// working directory happens to be.
enum class RelativeEntries { Accept, Reject };

// Finds a command as a shell would: a name containing "/" is used as it is
// and must be an executable file; any other is searched for in PATH.
// A name that is not found gives an error with code ENOENT.
Result<std::string> LookPath(const std::string& name, RelativeEntries relative = RelativeEntries::Accept);

// Runs the executable with the arguments (argv[0] included), standard input
// and standard error on /dev/null, and returns what it wrote to standard
// output. A status other than 0 is an error ("exit status N").
Result<std::string> RunCapture(const std::string& executable, const std::vector<std::string>& argv);

}  // namespace pellaquin
