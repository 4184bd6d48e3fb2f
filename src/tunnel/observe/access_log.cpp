#include "tunnel/observe/access_log.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "base/status.h"
#include "tunnel/observe/log_line.h"

namespace pellaquin {
namespace {

// A context's lines are handed over once this much is gathered, or when its
// queued work is done, whichever comes first.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Beyond this much waiting for the writer, new lines are dropped.
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

// One context's lines not yet handed to the writer; only its thread uses it.
class LogBatch : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LogBatch(asio::execution_context& context) : service(context) {}

  void Add(asio::io_context& context, AccessLog& log, std::string line) {
    log_ = &log;
    lines_ += line;
    ++count_;
    if (lines_.size() >= kBatchBytes) {
      flush();
    } else if (!posted_) {
      posted_ = true;
      asio::post(context, [this] { flush(); });
    }
  }

 private:
  void shutdown() override {}

  void flush() {
    posted_ = false;
    if (count_ == 0) return;
    log_->Take(std::move(lines_), count_);
    lines_.clear();
    count_ = 0;
  }

  AccessLog* log_ = nullptr;
  std::string lines_;
  std::uint64_t count_ = 0;
  bool posted_ = false;
};

}  // namespace

std::unique_ptr<AccessLog> AccessLog::Open(const Config& config) {
  if (!config.AccessLog.Value) return nullptr;
  std::vector<IpNetwork> skip;
  for (const std::string& network : config.AccessLogSkip.Value.value_or(std::vector<std::string>{})) {
    if (auto parsed = IpNetwork::Parse(network)) skip.push_back(*parsed);
  }
  return std::unique_ptr<AccessLog>(
      new AccessLog(*config.AccessLog.Value, ParseLogFormat(config.AccessLogFormat).value_or(LogFormat::Text),
                    std::move(skip)));
}

AccessLog::AccessLog(std::string destination, LogFormat format, std::vector<IpNetwork> skip)
    : destination_(std::move(destination)), format_(format), skip_(std::move(skip)) {
  if (!IsStandardStream(destination_)) openFile();
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

AccessLog::~AccessLog() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

bool AccessLog::Logs(const IpAddress& client) const { return !AnyContains(skip_, client); }

void AccessLog::Add(asio::io_context& context, const ConnectionRecord& record) {
  asio::use_service<LogBatch>(context).Add(context, *this, FormatLogLine(record, format_));
}

void AccessLog::Reopen() {
  {
    std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  ready_.notify_one();
}

void AccessLog::Flush(std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  written_.wait_for(lock, most, [this] { return queued_.empty() && !writing_; });
}

void AccessLog::Take(std::string lines, std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    if (queued_.size() + lines.size() > kQueueBytes) {
      drop(count);
      return;
    }
    if (queued_.empty()) {
      queued_ = std::move(lines);
    } else {
      queued_ += lines;
    }
    queuedLines_ += count;
  }
  ready_.notify_one();
}

void AccessLog::writeLoop(std::stop_token stop) {
  for (;;) {
    std::string lines;
    std::uint64_t count = 0;
    bool reopen = false;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !queued_.empty() || reopen_; })) return;
      lines.swap(queued_);
      count = std::exchange(queuedLines_, 0);
      reopen = std::exchange(reopen_, false);
      writing_ = true;
    }
    if (reopen && !IsStandardStream(destination_)) openFile();
    if (count > 0) write(lines, count);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    written_.notify_all();
  }
}

// On failure the file open before, if any, stays in use: a rotated file
// still takes the lines rather than losing them. Only a line written counts
// as working again, so a disk that stays full is warned about once.
void AccessLog::openFile() {
  Result<LogFile> file = LogFile::Open(destination_);
  if (!file) {
    if (std::exchange(healthy_, false)) WarnError(file.error(), "Failed to open access log file: %s.", {destination_});
    return;
  }
  if (file_) file_->Append({});  // a line the old file was left owing ends there
  file_ = std::move(*file);
}

void AccessLog::write(const std::string& lines, std::uint64_t count) {
  if (destination_ == kLogToStderr) return WriteStderr(lines);
  if (destination_ == kLogToStdout) return WriteStdout(lines);
  if (!file_) return drop(count);
  if (const auto [whole, err] = file_->Append(lines); err) {
    drop(count - static_cast<std::uint64_t>(std::ranges::count(std::string_view(lines).substr(0, whole), '\n')));
    if (std::exchange(healthy_, false)) {
      WarnError(Error::System("write", destination_, err), "Failed to write access log file: %s.", {destination_});
    }
    return;
  }
  healthy_ = true;
}

}  // namespace pellaquin
