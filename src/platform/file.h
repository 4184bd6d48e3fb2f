#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// The mode of the open file when it is a regular file; none for anything
// else (a directory, a pipe, a device), or when it cannot be looked at.
std::optional<mode_t> RegularFileMode(int fd);

// File status, symbolic links followed. Errors read "stat PATH: reason".
Result<struct stat> StatFile(const std::string& path);

// Reads a regular file of at most `limit` bytes. It is opened without
// waiting and anything else (a directory, a pipe, a device) gives the error
// "PATH isn't a file" without being read, so that nothing can block the
// reading or feed it without end; a longer file gives "PATH is larger than
// LIMIT bytes" (code EFBIG). Other errors read "open PATH: reason" or
// "read PATH: reason". `mode`, when given, gets the mode of the file read.
Result<std::string> ReadFile(const std::string& path, std::size_t limit, mode_t* mode = nullptr);

// As ReadFile, with the name looked at first, as configuration files are:
// one that does not exist gives "stat PATH: reason".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// The error for a name that should be a regular file and is not.
Error NotAFileError(const std::string& path);

}  // namespace pellaquin
