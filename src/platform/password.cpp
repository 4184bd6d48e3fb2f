#include "platform/password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "base/text.h"
#include "platform/terminal_signals.h"

namespace pellaquin {
namespace {

constexpr const char* kStty = "/bin/stty";

// Appends a byte without leaving a copy of the earlier bytes in freed memory:
// growth goes through a buffer of our own and wipes the old one.
void appendSecret(std::string& buffer, char c) {
  if (buffer.size() == buffer.capacity()) {
    std::string bigger;
    bigger.reserve(buffer.capacity() * 2);
    bigger.assign(buffer);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.swap(bigger);
  }
  buffer.push_back(c);
}

// Reads up to and including the first line feed, one byte at a time, so that
// nothing after the line is taken from a pipe or file that later prompts read.
// With `signals`, each byte is waited for with those signals let through, and
// one that arrives ends the reading early, without an error.
Error readLine(std::string& line, TerminalSignals* signals) {
  for (;;) {
    if (signals) {
      if (Error err = signals->WaitReadable(STDIN_FILENO, "standard input")) return err;
      if (signals->Caught()) return {};
    }
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("read", "standard input", errno);
    if (n == 0) return Error("end of input");
    appendSecret(line, c);
    if (c == '\n') return {};
  }
}

PasswordInput finishRead(std::string& line, Error err) {
  PasswordInput input{std::string(TrimSpace(line)), std::move(err)};
  ClearSecret(line);
  return input;
}

bool isCharacterDevice(int fd) {
  struct stat st {};
  // A status that cannot be read counts as "not a terminal": the line is then
  // read without touching echo, and a closed descriptor fails in the read.
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

void makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The runs of /bin/stty: an empty environment and only descriptors 0 to 2.
class Stty {
 public:
  Stty() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) makeBlocking(fd);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  ~Stty() { posix_spawn_file_actions_destroy(&actions_); }
  Stty(const Stty&) = delete;
  Stty& operator=(const Stty&) = delete;

  // Starts "stty MODE" and waits for it; the command's status is not looked at.
  Error Run(const char* mode) {
    char name[] = "stty";
    std::string modeArg = mode;
    char* argv[] = {name, modeArg.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (const int err = ::posix_spawn(&pid, kStty, &actions_, nullptr, argv, envp)) {
      return Error::System("fork/exec", kStty, err);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Error::System("wait", kStty, errno);
    }
    return {};
  }

 private:
  posix_spawn_file_actions_t actions_;
};

// Echo is off only while the signals that end or stop the process are held
// back, so each of them finds echo on again before it takes effect. One that
// comes back (a stop followed by a continue) has the line asked for again,
// keeping what was typed before it.
PasswordInput readFromTerminal(const std::function<void()>& promptAgain) {
  std::string line;
  for (;;) {
    Error err;
    int signal = 0;
    {
      TerminalSignals signals;
      Stty stty;
      if (Error startErr = stty.Run("-echo")) {
        ClearSecret(line);
        return {"", std::move(startErr)};
      }
      Error readErr = readLine(line, &signals);
      Error restoreErr = stty.Run("echo");
      signal = signals.Caught();
      // A failed read matters more than echo that could not be restored.
      err = readErr ? std::move(readErr) : std::move(restoreErr);
    }
    if (signal == 0) return finishRead(line, std::move(err));
    ::raise(signal);
    promptAgain();
  }
}

PasswordInput readPassword(const std::function<void()>& promptAgain) {
  if (isCharacterDevice(STDIN_FILENO)) return readFromTerminal(promptAgain);
  std::string line;
  Error err = readLine(line, nullptr);
  return finishRead(line, std::move(err));
}

}  // namespace

PasswordInput GetPassword(std::string_view prompt, const PromptWriter& writer) {
  const auto showPrompt = [&] {
    if (!prompt.empty()) writer(prompt);
  };
  showPrompt();
  PasswordInput input = readPassword(showPrompt);
  // Stands in for the line feed that the Enter key would have echoed.
  writer("\n");
  return input;
}

void ClearSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void MoveSecret(std::string& target, std::string& source) {
  OPENSSL_cleanse(target.data(), target.size());
  target.assign(source);
  ClearSecret(source);
}

}  // namespace pellaquin
