/*
 * A coroutine samples the census's event count every half second and, at the first unchanged
 * sample after activity, has glibc give free heap pages back.
 */
#include "tunnel/control/memory_return.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {
namespace {

void returnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

asio::awaitable<void> watch(const ConnectionCensus& census) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = census.Events();
  bool busy = false;
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(500));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    const std::uint64_t now = census.Events();
    if (now != seen) {
      busy = true;
      seen = now;
    } else if (busy) {
      // Clearing the flag allows one trim per busy spell: after a start at 5, samples 9, 9, 9 trim
      // at the second 9 and not at the third.
      busy = false;
      returnFreedMemory();
    }
  }
}

}  // namespace

void StartMemoryReturn(asio::io_context& context, const ConnectionCensus& census) {
  asio::co_spawn(context, watch(census), ReportEscaped);
}

}  // namespace pellaquin
