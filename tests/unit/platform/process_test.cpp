/*
 * Checks how LookPath searches PATH for an executable and how RelativeEntries::Reject turns a find
 * through a relative entry into an error. One executable is placed in a scratch directory, which
 * becomes the working directory so that entries such as "bin" have a known meaning. The table
 * looks the tool up both ways for each PATH value.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"

namespace pellaquin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

TEST(LookPath, RelativePathEntriesCanBeRejected) {
  ScratchDir scratch;
  fs::create_directory(scratch.Path() + "/bin");
  const std::string tool = scratch.Path() + "/bin/pellaquin-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for later tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(scratch.Path());

  struct Case {
    std::string path;
    std::optional<std::string> accepted;  // what LookPath finds when relative entries count
    bool rejected;                         // whether the rejecting lookup fails
  };
  const Case cases[] = {
      {scratch.Path() + "/bin", scratch.Path() + "/bin/pellaquin-tool", false},
      {"/nonexistent:" + scratch.Path() + "/bin", scratch.Path() + "/bin/pellaquin-tool", false},
      {"bin", "bin/pellaquin-tool", true},
      {"/nonexistent::", std::nullopt, true},  // empty entries are "." and the tool is not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ScopedEnv env("PATH", c.path);
    const auto accepted = LookPath("pellaquin-tool");
    EXPECT_EQ(accepted ? std::optional(*accepted) : std::nullopt, c.accepted);
    const auto rejected = LookPath("pellaquin-tool", RelativeEntries::Reject);
    EXPECT_EQ(!rejected, c.rejected);
    // The message is for a tool that was found, but through a relative entry such as "bin"; with
    // "/nonexistent::" nothing is found, so only the failure itself is checked.
    if (!rejected && c.accepted && c.rejected) {
      EXPECT_EQ(rejected.error().Message(),
                "exec: \"pellaquin-tool\": cannot run executable found relative to current directory");
    }
  }
  {
    // An empty PATH acts as one "." entry, hence the "./" in the result.
    ScopedEnv env("PATH", "");
    fs::current_path(scratch.Path() + "/bin");
    EXPECT_EQ(LookPath("pellaquin-tool").value_or(""), "./pellaquin-tool");
    EXPECT_FALSE(LookPath("pellaquin-tool", RelativeEntries::Reject));
    // A name with a "/" is a path, whatever PATH holds.
    EXPECT_EQ(LookPath("./pellaquin-tool", RelativeEntries::Reject).value_or(""), "./pellaquin-tool");
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace pellaquin
