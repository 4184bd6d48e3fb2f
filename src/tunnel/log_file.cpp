#include "tunnel/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/descriptor_io.h"
#include "platform/file.h"

namespace pellaquin {

Result<LogFile> LogFile::Open(const std::string& path) {
  // Not blocking, so that opening a pipe cannot wait for a reader.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  LogFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(NotAFileError(path));
  // A regular file's writes wait for the disk, as the writer thread expects;
  // a file system that honoured the flag would refuse them instead.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return Fail(Error::System("fcntl", path, errno));
  return file;
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LogFile::Append(std::string_view lines) { return WriteAll(fd_, lines); }

}  // namespace pellaquin
