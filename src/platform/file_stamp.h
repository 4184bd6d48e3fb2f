#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellaquin {

// What tells one version of a file from the next without reading it: the
// file reached through every link, its size and its times. A file replaced
// by a rename or by swapping a link to another directory gets another
// identity; one written in place another modification time or size.
struct FileStamp {
  int Errno = 0;  // the file could not be reached: this error
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  timespec Changed{};

  bool operator==(const FileStamp& other) const;
};

FileStamp StampOf(const std::string& path);
std::vector<FileStamp> StampsOf(const std::vector<std::string>& paths);

}  // namespace pellaquin
