#pragma once

#include <string>
#include <string_view>

namespace pellaquin {

// A file name from the configuration: trimmed, and when relative, joined to
// the directory of the configuration file that names it and cleaned. An
// absolute name is used as written; an empty one stays empty.
std::string ResolveConfigName(std::string_view configFile, std::string_view name);

// Reads every certificate, key and CA file of every tunnel of globalConfig
// (the connecting side only when it uses TLS), proves each certificate and
// key belong together, prompting for pass phrases where a key needs one,
// and stores the texts, resolved names and typed pass phrases in
// globalConfig. Reports each problem of a tunnel as a warning, then ends the
// process (status 2) at the end of the first tunnel that had any.
void loadFiles();

}  // namespace pellaquin
