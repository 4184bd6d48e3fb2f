#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace pellaquin {

// Per-thread pools of what a copy needs only while bytes are moving: a
// connection that sits idle holds neither a buffer nor a pipe. Each
// connection stays on one thread, so no locks are needed.

// Large enough that a bulk transfer from a plain socket needs few reads; a
// TLS read returns one record (at most 16 KiB) whatever the size.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;
inline constexpr std::size_t kPipeSize = 256 * 1024;

class BufferLease {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  char* data() { return buffer_.get(); }

 private:
  std::unique_ptr<char[]> buffer_;
};

// A pipe for splice(2). Returned to the pool only when empty: one that
// still holds bytes belongs to a connection that is going away.
class PipeLease {
 public:
  PipeLease();
  ~PipeLease();
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  explicit operator bool() const { return readEnd_ >= 0; }
  int ReadEnd() const { return readEnd_; }
  int WriteEnd() const { return writeEnd_; }
  std::size_t pending = 0;  // bytes in the pipe

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace pellaquin
