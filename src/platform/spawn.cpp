#include "platform/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace pellaquin {
namespace {

int aboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// This process's environment with the handed descriptor's entry in place of
// any entry of that name.
std::vector<std::string> childEnvironment(const std::optional<HandedFd>& handed) {
  std::vector<std::string> entries;
  const std::string prefix = handed ? handed->EnvName + "=" : std::string();
  for (char** entry = environ; *entry; ++entry) {
    if (!handed || !std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
  }
  if (handed) entries.push_back(prefix + std::to_string(handed->Fd));
  return entries;
}

// The C form of a string list: pointers into it and a final null.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs, prepared before fork: it may not allocate.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const ProcAttr& attr;
  int handedFd;  // -1 when none
  int reportFd;
  int maxFd;
};

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void reportAndExit(int pipeFd, int err) {
  while (::write(pipeFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Marks every descriptor above 2 close-on-exec, so the executable gets only
// the standard three (and the handed one, opened again after this) while the
// report pipe stays usable until exec.
void closeOnExecAboveStandard(int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void keepCapabilitiesThroughSetuid() {
#ifdef __linux__
  ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
#endif
}

// After the change of user: the binding privilege, kept through it, is made
// ambient so that it survives exec. Without it the process simply cannot
// bind low ports, which it reports when it tries.
void keepBindService() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].permitted = data[0].inheritable = 1U << CAP_NET_BIND_SERVICE;
  if (::syscall(SYS_capset, &header, data) != 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0);
#endif
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  const int report = plan.reportFd;
  closeOnExecAboveStandard(plan.maxFd);
  if (plan.handedFd >= 0 && ::fcntl(plan.handedFd, F_SETFD, 0) != 0) reportAndExit(report, errno);
  if (::setsid() < 0) reportAndExit(report, errno);
  const ProcAttr& attr = plan.attr;
  if (attr.Groups && ::setgroups(attr.Groups->size(), attr.Groups->data()) != 0) reportAndExit(report, errno);
  if (::setgid(attr.Gid) != 0) reportAndExit(report, errno);
  if (attr.KeepBindService) keepCapabilitiesThroughSetuid();
  if (::setuid(attr.Uid) != 0) reportAndExit(report, errno);
  if (attr.KeepBindService) keepBindService();
  ::execve(plan.path, plan.argv, plan.envp);
  reportAndExit(report, errno);
}

}  // namespace

ProcAttr buildProcAttr(std::uint32_t uid, std::uint32_t gid) {
  ProcAttr attr{uid, gid, std::nullopt};
  if (::geteuid() == 0) attr.Groups = std::vector<gid_t>{gid};
  return attr;
}

Result<std::array<int, 2>> OpenPipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return Fail(Error::System("pipe", "", errno));
  ends[0] = aboveStandard(ends[0]);
  ends[1] = aboveStandard(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    const int err = errno;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return Fail(Error::System("pipe", "", err));
  }
  return ends;
}

Result<pid_t> StartProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr,
                           const std::optional<HandedFd>& handed) {
  const std::vector<char*> args = pointersTo(argv);
  const std::vector<std::string> environment = childEnvironment(handed);
  const std::vector<char*> envp = pointersTo(environment);
  struct rlimit files {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1 << 20;

  const auto report = OpenPipe();
  if (!report) return Fail(report.error());
  const ChildPlan plan{path.c_str(), args.data(), envp.data(), attr, handed ? handed->Fd : -1, (*report)[1], maxFd};

  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  ::close((*report)[1]);
  if (pid < 0) {
    ::close((*report)[0]);
    return Fail(Error::System("fork/exec", path, forkErr));
  }

  // The pipe closes on a successful exec; anything read is the child's errno.
  int childErr = 0;
  std::size_t got = 0;
  while (got < sizeof childErr) {
    const ssize_t n = ::read((*report)[0], reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close((*report)[0]);
  if (got == 0) return pid;

  // The child is exiting: collect it so no zombie stays behind.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Fail(Error::System("fork/exec", path, got == sizeof childErr ? childErr : EIO));
}

}  // namespace pellaquin
