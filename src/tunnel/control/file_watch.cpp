#include "tunnel/control/file_watch.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "base/path.h"

namespace pellaquin {
namespace {

using std::chrono::milliseconds;

// How long the files must stay as they are before a change is told, and how
// often they are looked at without the kernel's reports.
constexpr milliseconds kSettle{1000};
constexpr milliseconds kPoll{2000};

// Links followed from one name at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// The directories whose entries decide what a name leads to: the name's
// own, and that of each link's target on the way to the file.
void addDirectories(const std::string& name, std::set<std::string>& dirs) {
  std::string current = name;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    dirs.insert(path::Dir(current));
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (length <= 0) break;
    const std::string link(target.data(), static_cast<std::size_t>(length));
    current = link.starts_with('/') ? link : path::Join(path::Dir(current), link);
  }
}

}  // namespace

FileWatch::FileWatch(asio::io_context& context, std::function<void()> changed, Mode mode)
    : context_(context), changed_(std::move(changed)), mode_(mode), timer_(context) {}

FileWatch::~FileWatch() {
  if (events_) events_->close();
}

void FileWatch::Watch(std::vector<std::string> files) {
  files_ = std::move(files);
  loaded_ = seen_ = StampsOf(files_);
  if (events_) {
    events_->close();
    events_.reset();
  }
  if (files_.empty()) return;
  if (mode_ == Mode::Events) openEvents();
  if (!events_ && !armed_) arm(kPoll);
}

void FileWatch::openEvents() {
#ifdef __linux__
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;  // looked at by polling instead
  std::set<std::string> dirs;
  for (const std::string& file : files_) addDirectories(file, dirs);
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  for (const std::string& dir : dirs) ::inotify_add_watch(fd, dir.c_str(), kMask);
  events_ = std::make_shared<asio::posix::stream_descriptor>(context_, fd);
  awaitEvents(events_);
#endif
}

void FileWatch::awaitEvents(std::shared_ptr<asio::posix::stream_descriptor> events) {
  events->async_wait(asio::posix::stream_descriptor::wait_read, [this, events](const std::error_code& ec) {
    if (ec || !events->is_open()) return;  // replaced or closed
    // What happened does not matter, only that the files be looked at.
    std::array<char, 4096> drained;
    while (::read(events->native_handle(), drained.data(), drained.size()) > 0) {
    }
    if (!armed_) arm(kSettle);
    awaitEvents(events);
  });
}

void FileWatch::arm(milliseconds delay) {
  armed_ = true;
  timer_.expires_after(delay);
  timer_.async_wait([this](const std::error_code& ec) {
    if (!ec) look();
  });
}

void FileWatch::look() {
  armed_ = false;
  if (files_.empty()) return;
  auto now = StampsOf(files_);
  if (now != seen_) {
    // Still changing: told once it settles.
    seen_ = std::move(now);
    arm(kSettle);
    return;
  }
  if (seen_ != loaded_) {
    loaded_ = seen_;
    changed_();
  }
  if (!events_ && !armed_) arm(kPoll);
}

}  // namespace pellaquin
