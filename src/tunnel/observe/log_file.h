#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// The access log's file, appended to in whole lines: a reader never finds a
// line cut short, or two run together, even after the disk was full. It
// takes itself to be the file's only writer, as the owner of a log is.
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

  struct Appended {
    std::size_t Whole;  // the first bytes of the lines that are, or are owed to, the file whole
    int Err;            // errno of the write that stopped short, or 0
  };

  // Appends lines that each end in a newline. When the file takes only part
  // of them, the lines it took whole stay and the one it cut short is taken
  // back out. Where that cut fails (an append-only file, say), the rest of
  // the line is owed instead: any later append writes it first, finishing
  // the line before anything else reaches the file.
  Appended Append(std::string_view lines);

 private:
  explicit LogFile(int fd) : fd_(fd) {}

  bool cutBack(std::size_t bytes);

  int fd_ = -1;
  std::string owed_;  // the rest of a line begun in the file
};

}  // namespace pellaquin
