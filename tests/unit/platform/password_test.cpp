/*
 * Feeds GetPassword from pipes, a file, the null device and a closed descriptor, and checks the
 * text, the error and what reached the prompt callback. StdinFrom swaps descriptor 0 for the
 * scope, so successive calls to ask continue in the same input. The newline after the prompt is
 * expected even when reading fails.
 */
#include "platform/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../support/stdin_from.h"

namespace pellaquin {
namespace {

using testing_support::PipeWith;
using testing_support::StdinFrom;

struct Prompted {
  PasswordInput input;
  std::string written;
};

// Collects in written what GetPassword passes to its callback, so the prompt and the closing
// newline can be compared without a terminal.
Prompted ask(std::string_view prompt) {
  Prompted p;
  p.input = GetPassword(prompt, [&](std::string_view text) { p.written += text; });
  return p;
}

TEST(GetPassword, PipeLinesAreTrimmedAndReadOneAtATime) {
  StdinFrom in(PipeWith(" \t pass  word\t \nsecond\r\n\nlast"));
  const Prompted first = ask("Enter k pass phrase: ");
  EXPECT_EQ(first.input.Text, "pass  word");
  EXPECT_FALSE(first.input.Err);
  EXPECT_EQ(first.written, "Enter k pass phrase: \n");

  const Prompted second = ask("");
  EXPECT_EQ(second.input.Text, "second");
  EXPECT_FALSE(second.input.Err);
  EXPECT_EQ(second.written, "\n");

  // The third line is just "\n": an empty password is an answer, not an error.
  const Prompted empty = ask("");
  EXPECT_EQ(empty.input.Text, "");
  EXPECT_FALSE(empty.input.Err);

  // "last" has no newline before the input ends, so its text comes together with an error; a
  // caller has to look at both.
  const Prompted unended = ask("p: ");
  EXPECT_EQ(unended.input.Text, "last");
  EXPECT_TRUE(unended.input.Err);
  EXPECT_EQ(unended.written, "p: \n");

  const Prompted ended = ask("p: ");
  EXPECT_EQ(ended.input.Text, "");
  EXPECT_EQ(ended.input.Err.Message(), "end of input");
  EXPECT_EQ(ended.written, "p: \n");
}

TEST(GetPassword, LongLineFromAFileIsReadWhole) {
  char path[] = "/tmp/password-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string line(10000, 'x');
  // The 6 added bytes are "\nnext\n", 10006 in all.
  ASSERT_EQ(::write(fd, (line + "\nnext\n").data(), line.size() + 6), static_cast<ssize_t>(line.size() + 6));
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  StdinFrom in(fd);
  EXPECT_EQ(ask("").input.Text, line);
  // Reading the long line must not swallow bytes past its newline, or this call would miss "next".
  EXPECT_EQ(ask("").input.Text, "next");
}

TEST(GetPassword, NullDeviceTakesTheTerminalPathAndEndsSoftly) {
  // /bin/stty fails on a device that is no terminal and says so on standard
  // error; the prompt ignores that and reads the end of input.
  StdinFrom in(::open("/dev/null", O_RDONLY));
  const Prompted p = ask("p: ");
  EXPECT_EQ(p.input.Text, "");
  EXPECT_EQ(p.input.Err.Message(), "end of input");
  EXPECT_EQ(p.written, "p: \n");
}

TEST(GetPassword, ClosedStandardInputIsAnErrorNotACrash) {
  StdinFrom in(-1);
  const Prompted p = ask("p: ");
  EXPECT_EQ(p.input.Text, "");
  EXPECT_TRUE(p.input.Err);
  EXPECT_EQ(p.written, "p: \n");
}

TEST(MoveSecret, CopiesThenClearsTheSource) {
  // The target starts out longer than the source, so a leftover tail would show in the comparison.
  std::string target = "old secret that is longer";
  std::string source = "new";
  MoveSecret(target, source);
  EXPECT_EQ(target, "new");
  EXPECT_EQ(source, "");
}

}  // namespace
}  // namespace pellaquin
