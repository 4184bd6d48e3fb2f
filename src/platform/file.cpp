#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/descriptor_io.h"

namespace pellaquin {

Result<struct stat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  return st;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  std::string text;
  const int err = ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return Fail(Error::System("read", path, err));
  return text;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  const auto st = StatFile(path);
  if (!st) return Fail(st.error());
  if (S_ISDIR(st->st_mode)) return Fail(Error(path + " isn't a file"));
  return ReadFile(path);
}

}  // namespace pellaquin
