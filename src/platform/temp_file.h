#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

// Removes the file at the path when the path lies inside TempDir(); a path
// outside is left alone without an error. The file must be a regular one owned by this process's effective user or
// by `handedTo` (the user a launcher gave it to). Inside is decided on the lexically cleaned path, so
// "TMP/../elsewhere" is outside, and a relative path is outside unless
// TMPDIR is relative too. TMPDIR itself is taken as given, but the
// directories below it are walked without following symbolic links, so a
// link there cannot lead the removal outside. Errors name the path as given.
Error DeleteTempFiles(const std::string& path, std::optional<std::uint32_t> handedTo = std::nullopt);

}  // namespace pellaquin
