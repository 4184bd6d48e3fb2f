/*
 * Checks path handling that works on the text alone: dots and doubled slashes are resolved without
 * looking at the file system.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"a/b/", "a/b"}, {"a//b", "a/b"}, {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"a/../../b", "../b"}, {"/../a", "/a"}, {"/a/b/../../..", "/"}, {"..", ".."},
      {"a/..", "."}, {"/tmp/../home/u", "/home/u"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path::Clean(in), out) << in;
}

TEST(Path, JoinAndDir) {
  EXPECT_EQ(path::Join("/home/u", "pellaquin.json"), "/home/u/pellaquin.json");
  // Join cleans its result, so ".." in the second part removes the end of the first.
  EXPECT_EQ(path::Join("/home/u/", "../x"), "/home/x");
  EXPECT_EQ(path::Join("", ""), "");
  EXPECT_EQ(path::Join("", "a//b"), "a/b");
  EXPECT_EQ(path::Dir("/etc/pellaquin/config.json"), "/etc/pellaquin");
  EXPECT_EQ(path::Dir("config.json"), ".");
  EXPECT_EQ(path::Dir("/config.json"), "/");
  EXPECT_EQ(path::Dir("conf//tunnels.json"), "conf");
}

TEST(Path, Abs) {
  // The result depends on the working directory, so only its form and its end can be checked.
  const auto abs = path::Abs("a/../b");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(path::IsAbs(*abs));
  EXPECT_TRUE(abs->ends_with("/b"));
  EXPECT_EQ(*path::Abs("/x/./y/"), "/x/y");
}

}  // namespace
}  // namespace pellaquin
