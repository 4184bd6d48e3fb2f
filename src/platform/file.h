#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// File status, symbolic links followed. Errors read "stat PATH: reason".
Result<struct stat> StatFile(const std::string& path);

// The whole file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Reads a file that must not be a directory, as configuration files are:
// a directory gives the error "PATH isn't a file".
Result<std::string> ReadRegularFile(const std::string& path);

}  // namespace pellaquin
