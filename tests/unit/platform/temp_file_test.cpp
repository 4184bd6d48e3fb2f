/*
 * Checks the life of short-lived files under TMPDIR: CreateTempByData makes one with a given mode
 * and owner, DeleteTempFiles removes one again. Deletion treats a path outside TMPDIR as nothing
 * to do and returns no error, whereas a path inside that may not be removed gives an error and
 * stays in place. Each test sets TMPDIR through ScopedEnv, which puts the old value back; the
 * tests that give files to another user skip without root.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "platform/file.h"

namespace pellaquin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(DeleteTempFiles, RemovesOnlyWhatLiesInsideTheTemporaryDirectory) {
  ScratchDir scratch;
  const std::string tmp = scratch.Path() + "/tmp";
  const std::string home = scratch.Path() + "/home";
  fs::create_directories(tmp + "/sub");
  fs::create_directories(home);

  struct Case {
    std::string tmpdir;   // the TMPDIR value
    std::string file;     // created before the call
    std::string given;    // the path handed to DeleteTempFiles
    bool removed;
  };
  // Paths count as they stand once ".", ".." and repeated slashes are resolved: tmp +
  // "/sub/../../home/p-a" climbs out to home and is kept, while tmp + "/sub/../sub/p-a" stays
  // inside and is removed.
  const Case cases[] = {
      {tmp, tmp + "/p-a", tmp + "/p-a", true},
      {tmp + "/", tmp + "/p-a", tmp + "/p-a", true},
      {tmp + "///", tmp + "/p-a", tmp + "//p-a", true},
      {tmp + "/./", tmp + "/p-a", tmp + "/./p-a", true},
      {tmp, tmp + "/sub/p-a", tmp + "/sub/../sub/p-a", true},
      {tmp, home + "/p-a", tmp + "/../home/p-a", false},
      {tmp, home + "/p-a", tmp + "/sub/../../home/p-a", false},
      {tmp, tmp + "x", tmp + "x", false},  // a sibling sharing the prefix bytes
      {tmp, home + "/p-a", home + "/p-a", false},
      {tmp, tmp + "/p-a", "p-a", false},  // relative paths lie outside an absolute TMPDIR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TMPDIR=" + c.tmpdir + " path=" + c.given);
    touch(c.file);
    ScopedEnv env("TMPDIR", c.tmpdir);
    // No error is expected in either case, so only the file's existence tells a removal from a
    // path passed over.
    EXPECT_FALSE(DeleteTempFiles(c.given));
    EXPECT_EQ(!fs::exists(c.file), c.removed);
    // Clears a file that was kept; removing one already gone is no error.
    fs::remove(c.file);
  }
}

TEST(DeleteTempFiles, RelativeTemporaryDirectory) {
  ScratchDir scratch;
  const fs::path cwd = fs::current_path();
  // Relative TMPDIR values depend on the working directory, so it is moved here and put back at
  // the end.
  fs::current_path(scratch.Path());
  fs::create_directory("tmp");
  touch("tmp/p-a");
  touch("p-a");
  {
    ScopedEnv env("TMPDIR", "tmp");
    EXPECT_FALSE(DeleteTempFiles("./tmp/p-a"));
    EXPECT_FALSE(fs::exists("tmp/p-a"));
  }
  {
    ScopedEnv env("TMPDIR", ".");
    EXPECT_FALSE(DeleteTempFiles("../p-a"));  // outside "."
    // TMPDIR does not lie inside itself, so naming it does nothing.
    EXPECT_FALSE(DeleteTempFiles("."));
    EXPECT_TRUE(fs::exists("p-a"));
    EXPECT_FALSE(DeleteTempFiles("./p-a"));
    EXPECT_FALSE(fs::exists("p-a"));
  }
  fs::current_path(cwd);
}

TEST(DeleteTempFiles, DefaultsToTmpAndReportsFailuresWithThePathAsGiven) {
  ScopedEnv env("TMPDIR", "");
  // The "/./" must survive into the message, which repeats the path as the caller wrote it and not
  // in a shortened form.
  const std::string given = "/tmp/./pellaquin-unit-missing-file";
  const Error err = DeleteTempFiles(given);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.NotExist());
  EXPECT_EQ(err.Message(), "remove " + given + ": no such file or directory");
}

// What may be removed inside TMPDIR: only a regular file with the prefix and
// an accepted owner, reached without following a link below TMPDIR. A name
// without the prefix is not ours and is passed over in silence.
TEST(DeleteTempFiles, RemovesOnlyOurFilesAndNeverThroughLinks) {
  ScratchDir scratch;
  const std::string tmp = scratch.Path() + "/tmp";
  const std::string outside = scratch.Path() + "/outside";
  fs::create_directories(tmp + "/sub");
  fs::create_directories(tmp + "/p-dir");
  fs::create_directories(outside);
  touch(outside + "/p-a");
  touch(tmp + "/other");
  fs::create_directory_symlink(outside, tmp + "/link");
  fs::create_directory_symlink(outside, tmp + "/sub/link");
  fs::create_symlink(outside + "/p-a", tmp + "/p-to-outside");
  ScopedEnv env("TMPDIR", tmp);

  struct Case {
    std::string given;
    std::string error;  // after "remove GIVEN: "
  };
  // The first three meet a link where a directory is needed; "/sub/../link/p-a" comes down to
  // "/link/p-a" and fails the same way. The last two name an entry that is itself a link or a
  // directory.
  const Case cases[] = {
      {tmp + "/link/p-a", "not a directory"},
      {tmp + "/sub/link/p-a", "not a directory"},
      {tmp + "/sub/../link/p-a", "not a directory"},
      {tmp + "/p-to-outside", "not a regular file"},
      {tmp + "/p-dir", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const Error err = DeleteTempFiles(c.given);
    EXPECT_EQ(err.Message(), "remove " + c.given + ": " + c.error);
  }
  EXPECT_TRUE(fs::exists(outside + "/p-a"));
  EXPECT_TRUE(fs::exists(tmp + "/p-dir"));
  EXPECT_FALSE(DeleteTempFiles(tmp + "/other"));  // any regular file of ours below TMPDIR
  EXPECT_FALSE(fs::exists(tmp + "/other"));
  EXPECT_TRUE(fs::is_symlink(tmp + "/p-to-outside"));

  // TMPDIR itself may be a link: it is taken as given.
  ScopedEnv linked("TMPDIR", tmp + "/link");
  // The same path failed above. Now the link is part of TMPDIR and not below it, so the file in
  // outside is reached and removed.
  EXPECT_FALSE(DeleteTempFiles(tmp + "/link/p-a"));
  EXPECT_FALSE(fs::exists(outside + "/p-a"));
}

TEST(DeleteTempFiles, RemovesAFileOfAnotherUserOnlyWhenHandedToThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchDir scratch;
  ScopedEnv env("TMPDIR", scratch.Path());
  const std::string file = scratch.Path() + "/p-a";
  touch(file);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  // Root could unlink this file, so the refusal has to come from DeleteTempFiles checking the
  // owner, not from the system.
  EXPECT_EQ(DeleteTempFiles(file).Message(), "remove " + file + ": permission denied");
  EXPECT_EQ(DeleteTempFiles(file, nobody->pw_uid + 1).Message(), "remove " + file + ": permission denied");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(DeleteTempFiles(file, nobody->pw_uid));
  EXPECT_FALSE(fs::exists(file));
}

TEST(CreateTempByData, WritesThePrivateFileWithExactModeInTmpdir) {
  ScratchDir scratch;
  ScopedEnv env("TMPDIR", scratch.Path() + "/");
  // The mask belongs to the whole process, and 0777 would strip every permission bit from a newly
  // created file. It is put back before an assertion can leave the test.
  const mode_t oldMask = ::umask(0777);  // the final mode must not depend on the mask
  const TempFile a = CreateTempByData("secret\n\0key", 0640, ::getuid(), ::getgid(), "pellaquin-");
  const TempFile b = CreateTempByData("", 0600, ::getuid(), ::getgid(), "pellaquin-");
  ::umask(oldMask);

  ASSERT_FALSE(a.Err) << a.Err.Message();
  ASSERT_FALSE(b.Err) << b.Err.Message();
  EXPECT_NE(a.Path, b.Path);
  for (const std::string& path : {a.Path, b.Path}) {
    // Skips the directory and one slash. TMPDIR ended in "/", so a doubled slash would leave name
    // starting with "/" and fail the prefix check.
    const std::string name = path.substr(scratch.Path().size() + 1);
    EXPECT_EQ(path.substr(0, scratch.Path().size() + 1), scratch.Path() + "/");
    ASSERT_TRUE(name.starts_with("pellaquin-"));
    // 10 is the length of "pellaquin-"; what follows must be decimal digits only.
    const std::string number = name.substr(10);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  EXPECT_EQ(*ReadFile(a.Path, 1024), std::string_view("secret\n\0key"));
  EXPECT_EQ(StatFile(a.Path)->st_mode & 07777, 0640u);
  EXPECT_EQ(StatFile(b.Path)->st_mode & 07777, 0600u);
}

TEST(CreateTempByData, GivesTheFileToTheTargetUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchDir scratch;
  ScopedEnv env("TMPDIR", scratch.Path());
  const TempFile file = CreateTempByData("x", 0600, nobody->pw_uid, 100, "p-");
  ASSERT_FALSE(file.Err) << file.Err.Message();
  const auto st = StatFile(file.Path);
  EXPECT_EQ(st->st_uid, nobody->pw_uid);
  EXPECT_EQ(st->st_gid, 100u);
}

TEST(CreateTempByData, FailureAfterCreationStillNamesTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give a file to anyone";
  ScratchDir scratch;
  ScopedEnv env("TMPDIR", scratch.Path());
  // A process without root can't give a file to user 0, so the chown fails once the file exists.
  // Path is still filled in, which lets a caller delete the file.
  const TempFile file = CreateTempByData("x", 0600, 0, 0, "p-");
  ASSERT_TRUE(file.Err);
  EXPECT_TRUE(file.Err.Message().starts_with("chown " + file.Path + ": "));
  EXPECT_TRUE(fs::exists(file.Path));
}

TEST(CreateTempByData, MissingDirectoryCreatesNothing) {
  ScratchDir scratch;
  const std::string missing = scratch.Path() + "/missing";
  ScopedEnv env("TMPDIR", missing);
  const TempFile file = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "pellaquin-");
  // An empty Path tells that no file was made; the path that was tried appears only in the
  // message.
  EXPECT_TRUE(file.Path.empty());
  ASSERT_TRUE(file.Err);
  EXPECT_TRUE(file.Err.NotExist());
  EXPECT_TRUE(file.Err.Message().starts_with("open " + missing + "/pellaquin-")) << file.Err.Message();
}

}  // namespace
}  // namespace pellaquin
