/*
 * Creates private directories, replaces files through a synced temporary, and takes locks between
 * processes. The functions share no state, and a failure comes back as an Error naming the path
 * concerned. A FileLock owns one descriptor, whose closing gives up the lock.
 */
#include "platform/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/descriptor_io.h"
#include "base/path.h"

namespace pellaquin {

Error MakePrivateDir(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return Error::System("mkdir", path, ENOTDIR);
    return {};
  }
  const std::string parent = path::Dir(path);
  // A path that is its own parent ends the recursion. With only /var present, /var/a/b makes
  // /var/a first.
  if (parent != path) {
    if (Error err = MakePrivateDir(parent)) return err;
  }
  // EEXIST is accepted because another process may make the directory after the stat above.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::System("mkdir", path, errno);
  return {};
}

Error WriteFileByRename(const std::string& path, std::string_view data, mode_t mode) {
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::System("open", temporary, errno);
  const int written = WriteAll(fd, data);
  Error err = written == 0 ? Error() : Error::System("write", temporary, written);
  // The umask may have narrowed the mode passed to open, and a leftover temporary keeps its old
  // one.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::System("chmod", temporary, errno);
  if (!err && ::fsync(fd) != 0) err = Error::System("fsync", temporary, errno);
  ::close(fd);
  if (!err && ::rename(temporary.c_str(), path.c_str()) != 0) err = Error::System("rename", path, errno);
  if (err) ::unlink(temporary.c_str());
  return err;
}

Result<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(Error::System("flock", path, cause));
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellaquin
