#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

struct TempFile {
  std::string Path;  // set as soon as a file was created, even when Err is set
  Error Err;
};

// Writes the data to a new file in TempDir() named prefix + a random decimal
// number, then gives it exactly the mode and the owner. The file is created
// exclusively, never through a symbolic link, and with mode 0600, so nobody
// else can read it at any moment. A caller that gets an error with a path
// must remove the file.
TempFile CreateTempByData(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                          std::string_view prefix);

// Removes the file (or empty directory) at the path when the path lies inside
// TempDir(), and does nothing otherwise. The decision is taken on the lexically
// cleaned path, so "TMP/../elsewhere" is outside; a relative path is outside
// unless TMPDIR is relative too. Errors name the path as given.
Error DeleteTempFiles(const std::string& path);

}  // namespace pellaquin
