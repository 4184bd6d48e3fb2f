#include "platform/ready_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fixtures.h"

namespace pellaquin {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Starts the shell script with the pipe's write end and waits for its word.
Error awaitShell(const std::string& script, std::chrono::milliseconds limit) {
  auto ready = ReadyPipe::Open();
  EXPECT_TRUE(ready) << ready.error().Message();
  if (!ready) return ready.error();
  const auto pid = StartProcess("/bin/sh", {"sh", "-c", script}, buildProcAttr(::getuid(), ::getgid()),
                                ready->ChildEnd());
  EXPECT_TRUE(pid) << pid.error().Message();
  if (!pid) return pid.error();
  Error err = ready->Await(*pid, limit);
  if (!err) ::waitpid(*pid, nullptr, 0);
  return err;
}

TEST(ReadyPipe, TellsAWordFromAnEndAndFromSilence) {
  EXPECT_FALSE(awaitShell("printf 1 >&$PELLAQUIN_READY_FD", 10s));
  EXPECT_EQ(awaitShell("exit 3", 10s).Message(), "the process ended before it reported ready");
  // Silent and still running: killed once time runs out, and collected.
  EXPECT_EQ(awaitShell("exec sleep 60", 1s).Message(), "the process did not report ready within 1 seconds");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SendReady, WritesOnlyToTheNamedPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    ScopedEnv env("PELLAQUIN_READY_FD", std::to_string(ends[1]));
    SendReady();
    EXPECT_EQ(::getenv("PELLAQUIN_READY_FD"), nullptr);
  }
  char word = 0;
  EXPECT_EQ(::read(ends[0], &word, 1), 1);
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1);  // closed after the word
  ::close(ends[0]);

  // A descriptor that is not a pipe, or no number at all, is left alone.
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const std::string& value : {std::to_string(file), std::string("x"), std::string("1")}) {
    ScopedEnv env("PELLAQUIN_READY_FD", value);
    SendReady();
    EXPECT_EQ(::getenv("PELLAQUIN_READY_FD"), nullptr);
  }
  EXPECT_GE(::fcntl(file, F_GETFD), 0);
  ::close(file);
}

}  // namespace
}  // namespace pellaquin
