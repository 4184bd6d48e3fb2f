#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

namespace pellaquin {

// One io_context per processor the process may run on, each run by one
// thread. A connection
// lives its whole life on one context, so the data path needs no locks.
// Beside them, one more context with a thread of its own carries the
// process's control and no connection.
class Engine {
 public:
  explicit Engine(std::size_t threads);

  // The processors this process may run on (its affinity mask), at least 1.
  static std::size_t UsableProcessors();

  // The contexts in turn; safe to call from any thread.
  asio::io_context& Next();

  // The control's context (signals, reloads, stops): what runs there, a
  // reload reading files and parsing keys, holds up no connection.
  asio::io_context& Control() { return *control_; }

  // How many threads run the contexts that carry connections.
  std::size_t Threads() const { return contexts_.size(); }

  // The index (below Threads()) of the engine thread calling; 0 on any
  // other thread (the control's too). Lets each thread keep counts of its own.
  static std::size_t ThreadIndex();

  // Runs every context (the control's included), one on the calling
  // thread; never returns.
  [[noreturn]] void Run();

  // Whether Run was called: before, the thread setting up is the only one
  // touching the contexts' objects.
  bool Running() const { return running_.load(std::memory_order_acquire); }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::io_context> control_;
  std::vector<WorkGuard> guards_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> running_{false};
};

}  // namespace pellaquin
