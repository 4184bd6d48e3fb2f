#include "tunnel/engine/copy_pools.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace pellaquin {
namespace {

constexpr std::size_t kMaxPooled = 64;  // beyond this, spare ones are freed

thread_local std::vector<std::unique_ptr<char[]>> spareBuffers;
thread_local std::vector<std::pair<int, int>> sparePipes;

}  // namespace

BufferLease::BufferLease() {
  if (spareBuffers.empty()) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  } else {
    buffer_ = std::move(spareBuffers.back());
    spareBuffers.pop_back();
  }
}

BufferLease::~BufferLease() {
  if (spareBuffers.size() < kMaxPooled) spareBuffers.push_back(std::move(buffer_));
}

PipeLease::PipeLease() {
  if (!sparePipes.empty()) {
    std::tie(readEnd_, writeEnd_) = sparePipes.back();
    sparePipes.pop_back();
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
#ifdef F_SETPIPE_SZ
    // Larger pipes move a bulk transfer in fewer system calls. Pages are only
    // taken while bytes sit in the pipe; refusal (a user's pipe quota) is harmless.
    ::fcntl(writeEnd_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
#endif
  }
}

PipeLease::~PipeLease() {
  if (readEnd_ < 0) return;
  if (pending == 0 && sparePipes.size() < kMaxPooled) {
    sparePipes.emplace_back(readEnd_, writeEnd_);
    return;
  }
  ::close(readEnd_);
  ::close(writeEnd_);
}

}  // namespace pellaquin
