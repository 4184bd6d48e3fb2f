/*
 * Carries one byte through a pipe from a started process to its starter. The starter opens the
 * pipe, hands over ChildEnd and calls Await; the child calls SendReady, which finds the descriptor
 * number in the environment. Either the byte or the closing of the last write end wakes the
 * starter before the limit.
 */
#include "platform/ready_pipe.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "base/number.h"

namespace pellaquin {
namespace {

constexpr const char* kEnvName = "PELLAQUIN_READY_FD";

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  // -1 marks the end as closed, so the destructor after Await does not close a reused number.
  fd = -1;
}

// True once a byte arrived; false when the writers all closed, time ran out
// (`timedOut` set) or the wait failed.
bool waitForByte(int fd, std::chrono::milliseconds limit, bool& timedOut) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that interrupted waits do not stretch the limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    // A negative timeout would make poll wait without end, hence the floor of 0.
    const int n = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timedOut = true;
      return false;
    }
    if (n < 0) return false;
    char word = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, &word, 1)) < 0 && errno == EINTR) {
    }
    // A read of 0 means every write end closed without a byte.
    return got == 1;
  }
}

}  // namespace

Result<ReadyPipe> ReadyPipe::Open() {
  const auto ends = OpenPipe();
  if (!ends) return Fail(ends.error());
  return ReadyPipe((*ends)[0], (*ends)[1]);
}

ReadyPipe::ReadyPipe(ReadyPipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)), writeFd_(std::exchange(other.writeFd_, -1)) {}

ReadyPipe::~ReadyPipe() {
  closeIfOpen(readFd_);
  closeIfOpen(writeFd_);
}

HandedFd ReadyPipe::ChildEnd() const { return {writeFd_, kEnvName}; }

Error ReadyPipe::Await(pid_t pid, std::chrono::milliseconds limit) {
  // Only the child may hold a write end, so that its end means end of input.
  closeIfOpen(writeFd_);
  bool timedOut = false;
  if (waitForByte(readFd_, limit, timedOut)) return {};
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Whole seconds only: a limit of 1500 ms reads as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (timedOut) return Error("the process did not report ready within " + std::to_string(seconds) + " seconds");
  return Error("the process ended before it reported ready");
}

void SendReady() {
  const char* value = std::getenv(kEnvName);
  if (!value) return;
  const std::int64_t number = AtoiDef(value, -1);
  ::unsetenv(kEnvName);
  // Standard descriptors are refused, and the upper bound keeps the cast to int exact.
  if (number <= STDERR_FILENO || number > std::numeric_limits<int>::max()) return;
  const int fd = static_cast<int>(number);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const char word = '1';
  while (::write(fd, &word, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace pellaquin
