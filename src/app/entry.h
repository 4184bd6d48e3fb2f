#pragma once

namespace pellaquin {

// The program: parses the command line, runs exactly one mode and ends the
// process with that mode's status.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace pellaquin
