/*
 * Gives freed heap memory back to the system, on glibc, once new connections pause.
 * NoteConnectionActivity bumps a counter that a background coroutine polls every half second. It
 * trims on the first quiet tick after a busy one, and then not again until the counter moves.
 */
#include "tunnel/memory_return.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "tunnel/no_throw.h"
#include "tunnel/task_report.h"

namespace pellaquin {
namespace {

// Relaxed order is enough, as the counter guards no other data and only a change in it matters.
std::atomic<std::uint64_t> activity{0};

void returnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

asio::awaitable<void> watch() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = activity.load(std::memory_order_relaxed);
  bool busy = false;
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(500));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    const std::uint64_t now = activity.load(std::memory_order_relaxed);
    if (now != seen) {
      busy = true;
      seen = now;
    } else if (busy) {
      busy = false;
      returnFreedMemory();
    }
  }
}

}  // namespace

void NoteConnectionActivity() { activity.fetch_add(1, std::memory_order_relaxed); }

void StartMemoryReturn(asio::io_context& context) { asio::co_spawn(context, watch(), ReportEscaped); }

}  // namespace pellaquin
