#include "platform/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace pellaquin {
namespace {

// Moves a new descriptor above the standard ones: when the launcher was
// started with one of them closed, a pipe end could otherwise land there and
// be handed on as standard input or output.
int aboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void reportAndExit(int pipeFd, int err) {
  while (::write(pipeFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Marks every descriptor above 2 close-on-exec, so the executable gets only
// the standard three while the report pipe stays usable until exec.
void closeOnExecAboveStandard(int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void runChild(const std::string& path, char* const* argv, const ProcAttr& attr, int pipeFd,
                           int maxFd) {
  closeOnExecAboveStandard(maxFd);
  if (attr.Groups && ::setgroups(attr.Groups->size(), attr.Groups->data()) != 0) reportAndExit(pipeFd, errno);
  if (::setgid(attr.Gid) != 0) reportAndExit(pipeFd, errno);
  if (::setuid(attr.Uid) != 0) reportAndExit(pipeFd, errno);
  ::execve(path.c_str(), argv, environ);
  reportAndExit(pipeFd, errno);
}

}  // namespace

ProcAttr buildProcAttr(std::uint32_t uid, std::uint32_t gid) {
  ProcAttr attr{uid, gid, std::nullopt};
  if (::geteuid() == 0) attr.Groups = std::vector<gid_t>{gid};
  return attr;
}

Result<pid_t> StartProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr) {
  // Everything the child needs is prepared here: it may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct rlimit files {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1 << 20;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::System("pipe", "", errno));
  report[0] = aboveStandard(report[0]);
  report[1] = aboveStandard(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    const int err = errno;
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return Fail(Error::System("pipe", "", err));
  }

  const pid_t pid = ::fork();
  if (pid == 0) runChild(path, args.data(), attr, report[1], maxFd);
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Error::System("fork/exec", path, forkErr));
  }

  // The pipe closes on a successful exec; anything read is the child's errno.
  int childErr = 0;
  std::size_t got = 0;
  while (got < sizeof childErr) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) return pid;

  // The child is exiting: collect it so no zombie stays behind.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Fail(Error::System("fork/exec", path, got == sizeof childErr ? childErr : EIO));
}

}  // namespace pellaquin
