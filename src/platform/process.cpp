/*
 * Finds commands and runs them with their output collected. LookPath turns a name into a path, and
 * RunCapture starts a path with posix_spawn, drains the pipe on its standard output and then reads
 * the exit status, so output is returned only for a status of 0.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/descriptor_io.h"
#include "base/path.h"

extern char** environ;

namespace pellaquin {


namespace {

// 0 when the path names an executable file that is not a directory, else an errno.
int checkExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // Any one of the three execute bits is enough; a file this user may not run fails later, when
  // started.
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

Error lookError(const std::string& name, const std::string& reason, int code) {
  return Error("exec: \"" + name + "\": " + reason, code);
}

}  // namespace

Result<std::string> LookPath(const std::string& name, RelativeEntries relative) {
  if (name.find('/') != std::string::npos) {
    if (const int err = checkExecutable(name)) return Fail(lookError(name, ErrnoText(err), err));
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string dirs = env ? env : "";
  std::size_t start = 0;
  // "<=" rather than "<" keeps a trailing empty element: for "/bin:" start is 5 after the first
  // turn, equal to the length, and "." is still searched.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";  // an empty element means the current directory
    const std::string candidate = dir + "/" + name;
    if (checkExecutable(candidate) != 0) continue;
    // A relative match ends the search under Reject; later PATH entries are not tried.
    if (relative == RelativeEntries::Reject && !path::IsAbs(candidate)) {
      return Fail(lookError(name, "cannot run executable found relative to current directory", 0));
    }
    return candidate;
  }
  return Fail(lookError(name, "executable file not found in $PATH", ENOENT));
}

Result<std::string> RunCapture(const std::string& executable, const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::System("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 loses close-on-exec, so the child keeps the pipe only as its standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawnErr = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawnErr != 0) {
    ::close(out[0]);
    return Fail(Error::System("fork/exec", executable, spawnErr));
  }

  // Reading comes before waitpid, since a child that fills the pipe would block and never exit.
  // End of input can come because this process's own write end is closed.
  std::string output;
  ReadAll(out[0], output);  // a read error shows as a short output; the exit status decides
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::System("wait", executable, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return Fail(Error("exit status " + std::to_string(WEXITSTATUS(status))));
  return Fail(Error("signal: " + std::to_string(WTERMSIG(status))));
}

}  // namespace pellaquin
