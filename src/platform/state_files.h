#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pellaquin {

// Files a process keeps for itself across restarts (keys, certificates),
// safe against crashes and against other processes sharing them.

// Makes the directory and any missing parent, each new one with mode 0700;
// one that exists keeps its mode.
Error MakePrivateDir(const std::string& path);

// Replaces the file's content whole: written beside it, synced, then renamed
// over it, so a crash leaves the old file or the new one, never half of one.
Error WriteFileByRename(const std::string& path, std::string_view data, mode_t mode);

// An exclusive lock on a file (made if missing) that other processes see,
// held until the object goes or the process ends.
class FileLock {
 public:
  // The lock, or none when another process holds it.
  static Result<std::optional<FileLock>> TryLock(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pellaquin
