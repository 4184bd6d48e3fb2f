#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_stamp.h"

namespace pellaquin {

// Tells when any of a set of files changes. A change is told once the files
// have stayed as they are for a moment, so that a burst of writes (a
// certificate, then its key) is told once. The files are looked at when the
// kernel reports something in the directories that hold them or their
// links' targets (inotify on Linux), which also catches a rename over a
// file and a swapped link to a directory; without such reports (other
// systems, or Mode::Polling) they are looked at every few seconds.
class FileWatch {
 public:
  enum class Mode { Events, Polling };

  // `changed` runs on the context; it may call Watch.
  FileWatch(asio::io_context& context, std::function<void()> changed, Mode mode = Mode::Events);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches these files from now on, as they are now; none stops watching.
  void Watch(std::vector<std::string> files);

 private:
  void openEvents();
  void awaitEvents(std::shared_ptr<asio::posix::stream_descriptor> events);
  void arm(std::chrono::milliseconds delay);
  void look();

  asio::io_context& context_;
  const std::function<void()> changed_;
  Mode mode_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::shared_ptr<asio::posix::stream_descriptor> events_;  // null while polling
  std::vector<std::string> files_;
  std::vector<FileStamp> loaded_;  // the files as they were when last told (or watched)
  std::vector<FileStamp> seen_;    // the files as they were at the last look
};

}  // namespace pellaquin
