#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace pellaquin::testing_support {

// A temporary folder filled by a bash script (openssl commands), removed at the end.
class TempPki {
 public:
  explicit TempPki(const std::string& script) {
    char pattern[] = "/tmp/pki-test-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string command = "cd " + dir_ + " && bash -ec '" + script + "' 2>openssl.log";
    EXPECT_EQ(std::system(command.c_str()), 0) << "see " << dir_ << "/openssl.log";
  }
  ~TempPki() { std::filesystem::remove_all(dir_); }
  TempPki(const TempPki&) = delete;
  TempPki& operator=(const TempPki&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string File(const std::string& name) const {
    auto text = ReadFile(Path(name), 1 << 20);
    EXPECT_TRUE(text) << name;
    return text.value_or("");
  }

 private:
  std::string dir_;
};

}  // namespace pellaquin::testing_support
