#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/descriptor_io.h"
#include "base/format.h"

namespace pellaquin {
namespace {

// Reads at most `limit` bytes, or to the end, and closes the descriptor.
Result<std::string> readAndClose(int fd, const std::string& path, std::size_t limit) {
  std::string text;
  const int err = ReadAll(fd, text, limit);
  ::close(fd);
  if (err != 0) return Fail(Error::System("read", path, err));
  return text;
}

}  // namespace

std::optional<mode_t> RegularFileMode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode;
}

Error NotAFileError(const std::string& path) { return Error(path + " isn't a file"); }

Result<struct stat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  return st;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit, mode_t* mode) {
  // Not blocking, and the type checked on the descriptor: opening a pipe
  // must not wait for a writer, nor a device be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  const auto regular = RegularFileMode(fd);
  if (!regular) {
    ::close(fd);
    return Fail(NotAFileError(path));
  }
  if (mode) *mode = *regular;
  // One byte beyond the limit tells a file of exactly the limit from a longer one.
  auto text = readAndClose(fd, path, limit + 1);
  if (text && text->size() > limit) {
    return Fail(Error(Format("%s is larger than %d bytes", {path, limit}), EFBIG));
  }
  return text;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  const auto st = StatFile(path);
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(NotAFileError(path));
  // The name may have come to mean a pipe since the stat: checked again once open.
  return ReadFile(path, limit);
}

}  // namespace pellaquin
