#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/descriptor_io.h"
#include "base/path.h"

namespace pellaquin {
namespace {

// Names tried before giving up when every one of them already exists.
constexpr int kCreateAttempts = 10000;

// Whether the cleaned path names an entry below the cleaned directory.
bool isBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  if (dir == ".") return !path::IsAbs(path) && path != "." && path != ".." && !path.starts_with("../");
  return path.starts_with(dir + "/");
}

// Opens the directory holding the last component of `below`, starting from
// `top` and walking the components of `below` before the last one without
// following links; `below` is left holding that last component. Returns the
// descriptor, or -1 with errno set.
int openParent(const std::string& top, std::string_view& below) {
  int dir = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t slash; dir >= 0 && (slash = below.find('/')) != std::string_view::npos;) {
    const std::string component(below.substr(0, slash));
    const int next = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    errno = err;
    dir = next;
    below.remove_prefix(slash + 1);
  }
  return dir;
}

// Removes the entry `name` of the directory when it is a regular file of one
// of the owners; errors name the path as the caller gave it.
Error removeOurs(int dir, const std::string& name, std::optional<std::uint32_t> handedTo, const std::string& given) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::System("remove", given, errno);
  if (!S_ISREG(st.st_mode)) return Error("remove " + given + ": not a regular file");
  // Someone else's file is refused as the kernel would refuse it in a
  // directory where only owners may remove entries.
  if (st.st_uid != ::geteuid() && st.st_uid != handedTo) return Error::System("remove", given, EACCES);
  if (::unlinkat(dir, name.c_str(), 0) != 0) return Error::System("remove", given, errno);
  return {};
}

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

TempFile CreateTempByData(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                          std::string_view prefix) {
  std::string dir = TempDir();
  if (dir.back() != '/') dir += '/';
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> number;

  TempFile file;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    const std::string candidate = dir + std::string(prefix) + std::to_string(number(device));
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.Path = candidate;
    } else if (errno != EEXIST || attempt + 1 == kCreateAttempts) {
      file.Err = Error::System("open", candidate, errno);
      return file;
    }
  }

  // The mode and owner go through the descriptor, so they land on the file
  // just written even if someone renames entries in the directory meanwhile.
  Error err;
  if (const int written = WriteAll(fd, data)) err = Error::System("write", file.Path, written);
  if (!err && ::fchmod(fd, mode) != 0) err = Error::System("chmod", file.Path, errno);
  if (!err && ::fchown(fd, uid, gid) != 0) err = Error::System("chown", file.Path, errno);
  if (::close(fd) != 0 && !err) err = Error::System("close", file.Path, errno);
  file.Err = std::move(err);
  return file;
}

Error DeleteTempFiles(const std::string& path, std::optional<std::uint32_t> handedTo) {
  const std::string cleaned = path::Clean(path);
  const std::string top = path::Clean(TempDir());
  if (!isBelow(cleaned, top)) return {};
  std::string_view name = cleaned;
  if (top != ".") name.remove_prefix(top == "/" ? 1 : top.size() + 1);

  const int parent = openParent(top, name);
  if (parent < 0) return Error::System("remove", path, errno);
  Error err = removeOurs(parent, std::string(name), handedTo, path);
  ::close(parent);
  return err;
}

}  // namespace pellaquin
