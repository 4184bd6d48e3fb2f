#include "tunnel/control/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pellaquin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileWatchTest : public ::testing::TestWithParam<FileWatch::Mode> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellaquin-watch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs the context until `expected` changes were told in all, or for the
  // span; the count of changes told by then.
  int changesWithin(std::chrono::milliseconds span, int expected = 1 << 30) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (changes_ < expected && std::chrono::steady_clock::now() < deadline) {
      context_.restart();
      context_.run_for(50ms);
    }
    return changes_;
  }

  fs::path dir_;
  asio::io_context context_;
  int changes_ = 0;
  FileWatch watch_{context_, [this] { ++changes_; }, GetParam()};
};

TEST_P(FileWatchTest, TellsABurstOfWritesOnce) {
  const std::string cert = write("cert.pem", "one");
  const std::string key = write("key.pem", "one");
  write("unrelated.log", "");
  watch_.Watch({cert, key});
  EXPECT_EQ(changesWithin(1500ms), 0);  // nothing changed yet
  write("cert.pem", "two");
  write("key.pem", "two, longer");
  EXPECT_EQ(changesWithin(6000ms, 1), 1);
  write("unrelated.log", "a line");  // a neighbour changing is no change, nor is a second look
  EXPECT_EQ(changesWithin(2500ms), 1);
}

TEST_P(FileWatchTest, CatchesARenameOverTheFileAndALinkSwapped) {
  fs::create_directories(dir_ / "v1");
  fs::create_directories(dir_ / "v2");
  write("v1/tls.pem", "one");
  write("v2/tls.pem", "two");
  fs::create_directory_symlink("v1", dir_ / "..data");
  fs::create_symlink("..data/tls.pem", dir_ / "tls.pem");
  const std::string plain = write("plain.pem", "one");
  watch_.Watch({plain, dir_ / "tls.pem"});

  write("plain.pem.new", "two");
  fs::rename(dir_ / "plain.pem.new", plain);
  EXPECT_EQ(changesWithin(6000ms, 1), 1);

  fs::create_directory_symlink("v2", dir_ / "..data_tmp");
  fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  EXPECT_EQ(changesWithin(6000ms, 2), 2);
}

TEST_P(FileWatchTest, StopsWhenGivenNoFiles) {
  const std::string cert = write("cert.pem", "one");
  watch_.Watch({cert});
  watch_.Watch({});
  write("cert.pem", "two");
  EXPECT_EQ(changesWithin(3000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(BothWays, FileWatchTest, ::testing::Values(FileWatch::Mode::Events, FileWatch::Mode::Polling),
                         [](const auto& info) { return info.param == FileWatch::Mode::Events ? "Events" : "Polling"; });

}  // namespace
}  // namespace pellaquin
