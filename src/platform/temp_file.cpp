#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

Error DeleteTempFiles(const std::string& path) {
  const std::string cleaned = path::Clean(path);
  if (!isBelow(cleaned, path::Clean(TempDir()))) return {};
  // The cleaned path is removed: it is the one the decision was taken on, and
  // the kernel would resolve ".." in the raw text after following links.
  if (std::remove(cleaned.c_str()) != 0) return Error::System("remove", path, errno);
  return {};
}

}  // namespace pellaquin
