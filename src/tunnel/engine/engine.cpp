#include "tunnel/engine/engine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace pellaquin {
namespace {

thread_local std::size_t threadIndex = 0;

}  // namespace

Engine::Engine(std::size_t threads) : control_(std::make_unique<asio::io_context>(1)) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    // Each context is run by exactly one thread: tell Asio so it can skip locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  guards_.push_back(asio::make_work_guard(*control_));
}

std::size_t Engine::UsableProcessors() {
#ifdef __linux__
  // A process pinned to fewer processors than the machine has gains nothing
  // from more threads, only the cost of handing connections between them.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t Engine::ThreadIndex() { return threadIndex; }

asio::io_context& Engine::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Engine::Run() {
  running_.store(true, std::memory_order_release);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    std::thread([context = contexts_[i].get(), i] {
      threadIndex = i;
      context->run();
    }).detach();
  }
  std::thread([context = control_.get()] { context->run(); }).detach();
  contexts_.front()->run();
  // Only reached if the main context stopped, which nothing asks for.
  ::_exit(0);
}

}  // namespace pellaquin
