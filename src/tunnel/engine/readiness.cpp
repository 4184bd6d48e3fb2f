#include "tunnel/engine/readiness.h"

#include "tunnel/engine/relay_platform.h"

#ifdef PELLAQUIN_LINUX_RELAY

#include <sys/epoll.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace pellaquin {

// The table of one io_context (an Asio service): its epoll instance, and per
// watched socket what it was last seen ready for and who waits. The epoll
// descriptor itself waits in Asio's reactor, armed only while someone waits;
// when it fires, every event it holds is taken with one epoll_wait and the
// waiters run at once. All of it happens on the context's one thread.
class Readiness : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Readiness(asio::execution_context& context)
      : asio::execution_context::service(context), epoll_(static_cast<asio::io_context&>(context)) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0) epoll_.assign(fd);
  }

  static Readiness& Of(StreamSocket& socket) {
    return asio::use_service<Readiness>(asio::query(socket.get_executor(), asio::execution::context));
  }

  // The key of the socket's new entry; nothing when it cannot be registered.
  std::optional<std::uint64_t> Add(int fd);
  void Remove(std::uint64_t key);
  bool Ready(std::uint64_t key, Want want) const;
  void Blocked(std::uint64_t key, Want want);
  void Emptied(std::uint64_t key);
  bool CanWait(std::uint64_t key, Want want) const;
  void AddWaiter(std::uint64_t key, Want want, SocketWatch::Waiter waiter);

 private:
  struct Entry {
    std::uint32_t generation = 0;
    bool used = false;
    bool peerClosed = false;  // the peer's end (or an error) was seen: reads return at once from now on
    // By Want. Not readable at first: the edge at registration reports bytes already there.
    std::array<bool, 2> ready{false, true};
    std::array<SocketWatch::Waiter, 2> waiters;

    bool& ReadyFor(Want want) { return ready[static_cast<std::size_t>(want)]; }
    bool ReadyFor(Want want) const { return ready[static_cast<std::size_t>(want)]; }
    SocketWatch::Waiter& WaiterFor(Want want) { return waiters[static_cast<std::size_t>(want)]; }
    const SocketWatch::Waiter& WaiterFor(Want want) const { return waiters[static_cast<std::size_t>(want)]; }
  };

  void shutdown() override;
  Entry* find(std::uint64_t key);
  const Entry* find(std::uint64_t key) const { return const_cast<Readiness*>(this)->find(key); }
  SocketWatch::Waiter take(Entry& entry, Want want);
  void arm();
  void harvest();
  void deliver(std::uint64_t key, std::uint32_t events);

  asio::posix::stream_descriptor epoll_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;  // unused slots of entries_
  std::size_t waiting_ = 0;
  bool armed_ = false;
};

namespace {

// A key names a slot and its generation, so an event or a watch that
// outlives its entry finds nothing rather than the slot's next socket.
std::uint64_t keyOf(std::uint32_t slot, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | slot;
}

}  // namespace

std::optional<std::uint64_t> Readiness::Add(int fd) {
  if (!epoll_.is_open()) return std::nullopt;
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& entry = entries_[slot];
  const std::uint64_t key = keyOf(slot, entry.generation);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
    free_.push_back(slot);
    return std::nullopt;
  }
  entry.used = true;
  entry.ready = {false, true};
  entry.peerClosed = false;
  return key;
}

void Readiness::Remove(std::uint64_t key) {
  Entry* entry = find(key);
  if (!entry) return;
  // No EPOLL_CTL_DEL: the socket closes next, and its registration goes
  // with it; an event already taken finds the slot's new generation.
  for (const Want want : {Want::Read, Want::Write}) {
    if (SocketWatch::Waiter waiter = take(*entry, want)) {
      asio::post(epoll_.get_executor(),
                 [waiter = std::move(waiter)]() mutable { waiter(asio::error::operation_aborted); });
    }
  }
  entry->used = false;
  ++entry->generation;
  free_.push_back(static_cast<std::uint32_t>(key));
  // Nobody left waiting: the armed wait would hold the context's work open for nothing.
  if (waiting_ == 0 && armed_) epoll_.cancel();
}

Readiness::Entry* Readiness::find(std::uint64_t key) {
  const auto slot = static_cast<std::uint32_t>(key);
  if (slot >= entries_.size()) return nullptr;
  Entry& entry = entries_[slot];
  return entry.used && keyOf(slot, entry.generation) == key ? &entry : nullptr;
}

bool Readiness::Ready(std::uint64_t key, Want want) const {
  const Entry* entry = find(key);
  return entry && entry->ReadyFor(want);
}

void Readiness::Blocked(std::uint64_t key, Want want) {
  if (Entry* entry = find(key)) entry->ReadyFor(want) = false;
}

void Readiness::Emptied(std::uint64_t key) {
  Entry* entry = find(key);
  if (entry && !entry->peerClosed) entry->ReadyFor(Want::Read) = false;
}

bool Readiness::CanWait(std::uint64_t key, Want want) const {
  const Entry* entry = find(key);
  return entry && !entry->WaiterFor(want);
}

void Readiness::AddWaiter(std::uint64_t key, Want want, SocketWatch::Waiter waiter) {
  Entry* entry = find(key);
  if (!entry || entry->WaiterFor(want)) {
    asio::post(epoll_.get_executor(),
               [waiter = std::move(waiter)]() mutable { waiter(asio::error::operation_aborted); });
    return;
  }
  if (entry->ReadyFor(want)) {
    asio::post(epoll_.get_executor(), [waiter = std::move(waiter)]() mutable { waiter({}); });
    return;
  }
  entry->WaiterFor(want) = std::move(waiter);
  ++waiting_;
  arm();
}

SocketWatch::Waiter Readiness::take(Entry& entry, Want want) {
  SocketWatch::Waiter waiter = std::exchange(entry.WaiterFor(want), nullptr);
  if (waiter) --waiting_;
  return waiter;
}

void Readiness::arm() {
  if (armed_ || waiting_ == 0) return;
  armed_ = true;
  epoll_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
    armed_ = false;
    if (!ec) {
      harvest();
    } else if (ec != asio::error::operation_aborted) {
      return;
    }
    // Also after a cancel: a waiter that came between the cancel and this
    // handler found the wait still armed, and did not arm it again.
    arm();
  });
}

void Readiness::harvest() {
  std::array<epoll_event, 64> events;
  const int count = ::epoll_wait(epoll_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < count; ++i) deliver(events[i].data.u64, events[i].events);
}

void Readiness::deliver(std::uint64_t key, std::uint32_t events) {
  Entry* entry = find(key);
  if (!entry) return;
  const bool broken = (events & (EPOLLHUP | EPOLLERR)) != 0;
  if (broken || (events & EPOLLRDHUP)) entry->peerClosed = true;
  if (broken || (events & (EPOLLIN | EPOLLRDHUP))) entry->ReadyFor(Want::Read) = true;
  if (broken || (events & EPOLLOUT)) entry->ReadyFor(Want::Write) = true;
  for (const Want want : {Want::Read, Want::Write}) {
    // The reader woken first may have closed the socket and ended its watch.
    entry = find(key);
    if (!entry || !entry->ReadyFor(want)) continue;
    if (SocketWatch::Waiter waiter = take(*entry, want)) waiter({});
  }
}

void Readiness::shutdown() {
  // A waiter dropped here ends its coroutine, whose streams then stop their
  // watches: the table must already be empty when they look.
  std::vector<Entry> dropped = std::exchange(entries_, {});
  free_.clear();
  waiting_ = 0;
  dropped.clear();
}

bool SocketWatch::Start(StreamSocket& socket) {
  if (table_) return true;
  Readiness& table = Readiness::Of(socket);
  const std::optional<std::uint64_t> key = table.Add(socket.native_handle());
  if (!key) return false;
  table_ = &table;
  key_ = *key;
  return true;
}

void SocketWatch::Stop() {
  if (!table_) return;
  std::exchange(table_, nullptr)->Remove(key_);
}

bool SocketWatch::Ready(Want want) const { return table_ && table_->Ready(key_, want); }

void SocketWatch::Blocked(Want want) {
  if (table_) table_->Blocked(key_, want);
}

void SocketWatch::Emptied() {
  if (table_) table_->Emptied(key_);
}

bool SocketWatch::CanWait(Want want) const { return table_ && table_->CanWait(key_, want); }

void SocketWatch::addWaiter(Want want, Waiter waiter) { table_->AddWaiter(key_, want, std::move(waiter)); }

}  // namespace pellaquin

#else

namespace pellaquin {

// Nothing is watched here: callers wait through Asio before every read.
bool SocketWatch::Start(StreamSocket&) { return false; }
void SocketWatch::Stop() {}
bool SocketWatch::Ready(Want) const { return false; }
void SocketWatch::Blocked(Want) {}
void SocketWatch::Emptied() {}
bool SocketWatch::CanWait(Want) const { return false; }
void SocketWatch::addWaiter(Want, Waiter waiter) { waiter(asio::error::operation_not_supported); }

}  // namespace pellaquin

#endif

namespace pellaquin {

SocketWatch::SocketWatch(SocketWatch&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(other.key_) {}

}  // namespace pellaquin
