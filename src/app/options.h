#pragma once

#include <string>
#include <vector>

namespace pellaquin {

// The command-line options. monoOutput and configPath are kept in the
// modules that read them; these are the values as parsed.
struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool check = false;
  bool mono = false;
  std::string config;
};

struct ParsedOptions {
  Options options;
  bool helpRequested = false;  // "-h": print the option list alone, status 0
  std::string error;           // a parse error line, without its line feed
};

// --show-pid: print the process ID when the tunnels start, in this process
// or in the background process it launches.
extern bool showPid;

// Parses the arguments that follow the program name. Stops at the first
// argument that is not an option and after "--".
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// "Usage of NAME:" and every option with its description, one per line pair.
std::string OptionList(const std::string& programName);

// Parses the command line; prints the parser's errors or the option list and
// ends the process (status 2, or 0 for "-h") when it cannot go on.
Options ParseCommandLine(int argc, char** argv);

}  // namespace pellaquin
