/*
 * Turns a file's status into a value that can be compared with an earlier one, so a change shows
 * as inequality. A failed stat gives a value too, one that differs from every successful stamp by
 * its nonzero Errno.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace pellaquin {
namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return Errno == other.Errno && Device == other.Device && Inode == other.Inode && Size == other.Size &&
         sameTime(Modified, other.Modified) && sameTime(Changed, other.Changed);
}

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{errno};
  return FileStamp{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::vector<FileStamp> StampsOf(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  // One stamp per path, in the same order.
  for (const std::string& path : paths) stamps.push_back(StampOf(path));
  return stamps;
}

}  // namespace pellaquin
