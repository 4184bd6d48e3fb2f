#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures.h"
#include "platform/file.h"

namespace pellaquin {
namespace {

using testing::ScratchDir;

// Starts /bin/sh with the script and the credential and returns its exit status.
int runShell(const std::string& script, const ProcAttr& attr) {
  const auto pid = StartProcess("/bin/sh", {"sh", "-c", script}, attr);
  EXPECT_TRUE(pid) << pid.error().Message();
  if (!pid) return -1;
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BuildProcAttr, SupplementaryGroupsOnlyForRoot) {
  const ProcAttr attr = buildProcAttr(65534, 100);
  EXPECT_EQ(attr.Uid, 65534u);
  EXPECT_EQ(attr.Gid, 100u);
  if (::geteuid() == 0) {
    ASSERT_TRUE(attr.Groups);
    EXPECT_EQ(*attr.Groups, std::vector<gid_t>{100});
  } else {
    EXPECT_FALSE(attr.Groups);
  }
}

TEST(StartProcess, PassesOnlyTheStandardDescriptors) {
  // Left open on purpose, without close-on-exec: the child must not see it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(leaked, 100), 0);
  // The shell's exit status counts its open descriptors above 2; the one the
  // glob itself opened is closed again by the time the loop tests it.
  const int status = runShell("n=0; for f in /proc/$$/fd/*; do case ${f##*/} in 0|1|2) ;; "
                              "*) [ -e \"$f\" ] && n=$((n+1));; esac; done; exit $n",
                              buildProcAttr(::getuid(), ::getgid()));
  ::close(100);
  ::close(leaked);
  EXPECT_EQ(status, 0);
}

TEST(StartProcess, LeadsItsOwnSession) {
  // Field 6 of /proc/PID/stat is the session ID.
  EXPECT_EQ(runShell("read -r pid comm state ppid pgrp session rest < /proc/$$/stat; "
                     "[ \"$session\" = $$ ] && [ \"$pgrp\" = $$ ]",
                     buildProcAttr(::getuid(), ::getgid())),
            0);
}

TEST(StartProcess, HandsOnTheDescriptorNamedInTheEnvironment) {
  testing::ScopedEnv stale("PELLAQUIN_TEST_FD", "stale");
  const int handed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(handed, 2);
  const auto pid = StartProcess("/bin/sh",
                                {"sh", "-c", "[ \"$(env | grep -c ^PELLAQUIN_TEST_FD=)\" = 1 ] && "
                                             "[ \"$PELLAQUIN_TEST_FD\" = " + std::to_string(handed) +
                                                 " ] && [ -e /proc/$$/fd/$PELLAQUIN_TEST_FD ]"},
                                buildProcAttr(::getuid(), ::getgid()), HandedFd{handed, "PELLAQUIN_TEST_FD"});
  ::close(handed);
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StartProcess, TakesOnTheCredential) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchDir scratch;
  ::chmod(scratch.Path().c_str(), 0777);
  const std::string out = scratch.Path() + "/ids";
  EXPECT_EQ(runShell("echo $(id -u) $(id -g) $(id -G) > " + out, buildProcAttr(nobody->pw_uid, 100)), 0);
  EXPECT_EQ(*ReadFile(out, 1024), std::to_string(nobody->pw_uid) + " 100 100\n");
}

TEST(StartProcess, ReportsFailuresBeforeTheExecutableRuns) {
  const auto missing = StartProcess("/nonexistent/pellaquin", {"pellaquin"}, buildProcAttr(::getuid(), ::getgid()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/pellaquin: no such file or directory");
  EXPECT_EQ(missing.error().Code(), ENOENT);

  // No system accepts (uid_t)-1 as an ID to switch to: the credential step fails in the child.
  const auto badIds = StartProcess("/bin/true", {"true"}, buildProcAttr(0xFFFFFFFF, 0xFFFFFFFF));
  ASSERT_FALSE(badIds);
  EXPECT_TRUE(badIds.error().Message().starts_with("fork/exec /bin/true: ")) << badIds.error().Message();
  EXPECT_NE(badIds.error().Code(), 0);
  // The failed child was collected: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace pellaquin
