#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// The access log's file.
class LogFile {
 public:
  // Opens the file for appending, creating it with mode 0640. Its name's
  // last component must not be a symbolic link and it must be a regular
  // file: a link planted there must not lead the lines elsewhere, and a
  // pipe or a device must neither hold up the writer nor swallow them.
  static Result<LogFile> Open(const std::string& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  // Appends the lines; 0, or the errno of the write that failed.
  int Append(std::string_view lines);

 private:
  explicit LogFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace pellaquin
