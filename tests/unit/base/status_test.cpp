/*
 * Runs the error-printing functions with standard error redirected and compares the bytes they
 * write, colour codes included, with exact strings. Calls that return go through stderrOf, which
 * collects their output from a pipe. Fatal calls end the process, so they run as death tests,
 * where GoogleTest checks the exit status and output of a child.
 */
#include "base/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pellaquin {
namespace {

// Captures what a call writes to standard error.
template <typename F>
std::string stderrOf(F&& call) {
  // Pushes out anything stdio still holds, so that earlier output cannot land in the pipe.
  std::fflush(stderr);
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  // Keeps the real standard error open under another number, so it can be put back after the call.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipefd[1], STDERR_FILENO);
  // Nothing reads the pipe until the call returns, so its output must fit in the pipe's buffer or
  // the write would block.
  call();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  // The loop ends when read returns 0, which needs both write ends closed: restoring descriptor 2
  // closes one, closing pipefd[1] the other.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  return out;
}

TEST(OutputError, PlainKinds) {
  EXPECT_EQ(stderrOf([] { OutputError(false, 0, true, "Start successfully."); }), "SUCCESS: Start successfully.\n");
  EXPECT_EQ(stderrOf([] { OutputError(false, -1, true, "Failed %s on %d.", {"x", 5}); }),
            "WARNING: Failed x on 5.\n");
}

TEST(OutputError, ColouredPlaceholders) {
  // Each placeholder has a colour by its verb (32 for %s, 36 for %d, 2 for %v), and the text
  // colour 208 is set again after it.
  EXPECT_EQ(stderrOf([] { OutputError(false, -1, false, "A %s b %d c %v.", {"s", 7, "v"}); }),
            "\033[38;5;166;1mWARNING: \033[0;38;5;208mA \033[38;5;32ms\033[38;5;208m b \033[38;5;36m7\033[38;5;208m "
            "c \033[38;5;2mv\033[38;5;208m.\033[0m\n");
  EXPECT_EQ(stderrOf([] { OutputError(false, 0, false, "Start successfully."); }),
            "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n");
}

TEST(CheckError, NoErrorPrintsNothing) {
  bool reported = true;
  EXPECT_EQ(stderrOf([&] { reported = CheckError(Error(), false, -1, true, "x"); }), "");
  EXPECT_FALSE(reported);
}

TEST(CheckError, SuffixIsNeverAFormat) {
  const Error err("open /a%d%s: no such file or directory");
  // The error's own %d and %s must come out unchanged; only the message is a format, and it has a
  // single argument.
  EXPECT_EQ(stderrOf([&] { CheckError(err, false, -1, true, "Failed to start tunnel: %s.", {"<t>"}); }),
            "WARNING: Failed to start tunnel: <t>.\n         Error: open /a%d%s: no such file or directory.\n");
  EXPECT_EQ(stderrOf([&] { CheckError(err, false, -1, false, "Failed to start tunnel: %s.", {"<t>"}); }),
            "\033[38;5;166;1mWARNING: \033[0;38;5;208mFailed to start tunnel: \033[38;5;32m<t>\033[38;5;208m."
            "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196mopen /a%d%s: no such file or "
            "directory\033[38;5;196m.\033[0m\n");
}

TEST(OutputErrorDeathTest, FatalEndsTheProcessWithItsStatus) {
  // The last argument is a regular expression searched for in the child's output, not an exact
  // text.
  EXPECT_EXIT(OutputError(true, 3, true, "Failed to read configuration file: %s.", {"/x"}),
              ::testing::ExitedWithCode(3), "ABORTED: Failed to read configuration file: /x.\n");
  // A fatal call with status 0 still exits, but is labelled SUCCESS: the label here follows the
  // status.
  EXPECT_EXIT(OutputError(true, 0, true, "done"), ::testing::ExitedWithCode(0), "SUCCESS: done");
}

}  // namespace
}  // namespace pellaquin
