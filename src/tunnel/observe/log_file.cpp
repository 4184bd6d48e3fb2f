#include "tunnel/observe/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/descriptor_io.h"
#include "platform/file.h"

namespace pellaquin {
namespace {

// How much of the first `size` bytes of `lines` ends a line.
std::size_t wholeLines(std::string_view lines, std::size_t size) {
  const std::size_t newline = lines.substr(0, size).rfind('\n');
  return newline == std::string_view::npos ? 0 : newline + 1;
}

}  // namespace

Result<LogFile> LogFile::Open(const std::string& path) {
  // Not blocking, so that opening a pipe cannot wait for a reader.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  LogFile file(fd);
  if (!RegularFileMode(fd)) return Fail(NotAFileError(path));
  // A regular file's writes wait for the disk, as the writer thread expects;
  // a file system that honoured the flag would refuse them instead.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return Fail(Error::System("fcntl", path, errno));
  return file;
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owed_(std::move(other.owed_)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(owed_, other.owed_);
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile::Appended LogFile::Append(std::string_view lines) {
  if (!owed_.empty()) {
    std::size_t written = 0;
    const int err = WriteAll(fd_, owed_, written);
    owed_.erase(0, written);
    if (err) return {0, err};
  }
  std::size_t written = 0;
  const int err = WriteAll(fd_, lines, written);
  if (!err) return {lines.size(), 0};
  const std::size_t whole = wholeLines(lines, written);
  if (written == whole || cutBack(written - whole)) return {whole, err};
  const std::size_t end = lines.find('\n', written) + 1;
  owed_ = lines.substr(written, end - written);
  return {end, err};
}

// O_APPEND makes this simple: the descriptor's offset is where the last
// write ended, and the next write goes to the file's new end, leaving no
// hole where the bytes were.
bool LogFile::cutBack(std::size_t bytes) {
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return false;
  int result;
  do {
    result = ::ftruncate(fd_, end - static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace pellaquin
