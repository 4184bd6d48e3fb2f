/*
 * Checks the making of private directories, the replacement of whole files and exclusive locks,
 * reading modes and content back from a scratch directory. MakePrivateDir and WriteFileByRename
 * return an Error that is false on success, while TryLock answers on two levels: an error, or a
 * value that is empty when the lock is held elsewhere.
 */
#include "platform/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"

namespace pellaquin {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits. A failed stat leaves info zeroed, so a missing path shows
  // as mode 0.
  return info.st_mode & 07777;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MakePrivateDir, MakesEveryMissingDirectory0700AndKeepsAnExistingOnesMode) {
  testing::ScratchDir scratch;
  ::chmod(scratch.Path().c_str(), 0755);
  const std::string deep = scratch.Path() + "/a/b";
  ASSERT_FALSE(MakePrivateDir(deep));
  EXPECT_EQ(modeOf(scratch.Path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(scratch.Path()), 0755u);
  EXPECT_FALSE(MakePrivateDir(deep));  // again: nothing to do
  std::ofstream(scratch.Path() + "/file") << "x";
  // An existing path that is no directory must be an error, unlike the existing directory above.
  EXPECT_TRUE(MakePrivateDir(scratch.Path() + "/file"));
}

TEST(WriteFileByRename, ReplacesTheContentWholeWithTheMode) {
  testing::ScratchDir scratch;
  const std::string file = scratch.Path() + "/key.pem";
  ASSERT_FALSE(WriteFileByRename(file, "first", 0600));
  ASSERT_FALSE(WriteFileByRename(file, "second", 0600));
  EXPECT_EQ(contentOf(file), "second");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(WriteFileByRename(scratch.Path() + "/missing/key.pem", "x", 0600));
  // Nothing is left beside it.
  int entries = 0;
  // key.pem is the one entry expected; a temporary file left over from the writes would raise the
  // count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.Path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileLock, IsExclusiveUntilReleased) {
  testing::ScratchDir scratch;
  const std::string file = scratch.Path() + "/order.lock";
  auto first = FileLock::TryLock(file);
  ASSERT_TRUE(first && *first);
  // flock locks belong to the open file: a second open, as another process makes, is refused.
  auto second = FileLock::TryLock(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Emptying the holder destroys the lock and so releases it, although second is still in scope.
  first->reset();
  auto third = FileLock::TryLock(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

}  // namespace
}  // namespace pellaquin
