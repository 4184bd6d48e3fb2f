#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/error.h"
#include "platform/spawn.h"

namespace pellaquin {

// A started process's word that it has got going, so that its starter can
// tell a start that took from one that died at once. The write end is handed
// to the process (StartProcess) and found there through the environment: a
// process started any other way finds no entry and sends nothing, whatever
// descriptors it inherited.
class ReadyPipe {
 public:
  static Result<ReadyPipe> Open();
  ReadyPipe(ReadyPipe&& other) noexcept;
  ReadyPipe& operator=(ReadyPipe&&) = delete;
  ~ReadyPipe();

  // The write end, to hand to the process about to be started.
  HandedFd ChildEnd() const;

  // Closes this process's write end, then waits up to `limit` for the word
  // of the process `pid`, which must be this process's child. Without the
  // word the child is killed and collected, so that a start reported as
  // failed did fail; the error tells whether it ended first or time ran out.
  Error Await(pid_t pid, std::chrono::milliseconds limit);

 private:
  ReadyPipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

  int readFd_;
  int writeFd_;
};

// In the started process: sends the word on the handed descriptor, closes it
// and drops its environment entry. Does nothing without the entry, or when
// the descriptor it names is not a pipe.
void SendReady();

}  // namespace pellaquin
