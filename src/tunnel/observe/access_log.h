#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip_network.h"
#include "config/access_log_settings.h"
#include "config/records.h"
#include "tunnel/observe/connection_record.h"
#include "tunnel/observe/log_file.h"

namespace pellaquin {

// The process's access log: one line per finished connection. Lines are
// gathered per engine thread and handed in batches to one writer thread,
// so a slow or failing disk never stalls a connection: what the writer
// cannot keep up with is dropped and counted. A file that cannot be opened
// or written gives one warning until it works again; the tunnels go on, and
// a line reaches the file whole or not at all.
class AccessLog {
 public:
  // Nothing when the configuration has no access log. Otherwise opens the
  // destination (checked at start-up; a file name already resolved) and
  // starts the writer. Must outlive every engine context.
  static std::unique_ptr<AccessLog> Open(const Config& config);

  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog();

  // False for clients of a skipped network.
  bool Logs(const IpAddress& client) const;

  // Adds the record's line to the batch of the context it ends on, which
  // goes to the writer once the context's queued work is done.
  void Add(asio::io_context& context, const ConnectionRecord& record);

  // Has the writer open the file again by its name (after a rotation).
  void Reopen();

  // Waits, at most this long, until every line taken so far is written:
  // a stop that let its connections finish keeps their lines too.
  void Flush(std::chrono::milliseconds most);

  // Lines lost since the start because the writer was behind or the
  // destination failed.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Takes a batch of lines for the writer; drops it when the writer is too
  // far behind. Never waits for the disk.
  void Take(std::string lines, std::uint64_t count);

 private:
  AccessLog(std::string destination, LogFormat format, std::vector<IpNetwork> skip);

  void writeLoop(std::stop_token stop);
  void openFile();
  void write(const std::string& lines, std::uint64_t count);
  void drop(std::uint64_t count) { dropped_.fetch_add(count, std::memory_order_relaxed); }

  const std::string destination_;  // "stderr", "stdout" or a file name
  const LogFormat format_;
  const std::vector<IpNetwork> skip_;
  std::atomic<std::uint64_t> dropped_{0};

  // Shared with the writer thread under mutex_.
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::string queued_;
  std::uint64_t queuedLines_ = 0;
  bool reopen_ = false;
  bool writing_ = false;                // lines taken off the queue, not yet written
  std::condition_variable_any written_;  // the queue ran empty and nothing is being written

  // The writer thread's own.
  std::optional<LogFile> file_;
  bool healthy_ = true;  // no failure warned about since the last success

  std::jthread writer_;  // last: starts once everything above exists
};

}  // namespace pellaquin
