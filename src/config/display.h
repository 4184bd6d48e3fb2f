#pragma once

#include <string>

namespace pellaquin {

// How --showcfg shows the configuration: plain or coloured (--mono), and
// pass phrases masked or as written (--passphrase, which only root may see).
struct DisplayChoice {
  bool Mono = false;
  bool Passphrases = false;
};

// The --showcfg mode: reads `configFile` again into the display records
// (which hold no loaded texts) and prints it as indented JSON. Ends the
// process with status 3 when the file no longer reads, or when pass phrases
// are to be shown to a user other than root.
void showConfig(const std::string& configFile, DisplayChoice choice);

}  // namespace pellaquin
