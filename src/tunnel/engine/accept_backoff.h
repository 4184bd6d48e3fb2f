#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "tunnel/engine/no_throw.h"

namespace pellaquin {

// Failed accepts (descriptors run out, for example) are retried after a
// pause that grows while they keep failing, so a full table does not spin
// the processor or flood standard error.
class AcceptBackoff {
 public:
  asio::awaitable<void> Pause() {
    delay_ = delay_ == kNone ? kFirst : std::min(delay_ * 2, kLongest);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    co_await timer.async_wait(kNoThrow);
  }
  void Reset() { delay_ = kNone; }

 private:
  static constexpr std::chrono::milliseconds kNone{0}, kFirst{5}, kLongest{1000};
  std::chrono::milliseconds delay_ = kNone;
};

}  // namespace pellaquin
