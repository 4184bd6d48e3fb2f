#include "tunnel/control/background_loops.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {

asio::awaitable<bool> BackgroundLoops::Loop::Pause(std::chrono::steady_clock::duration pause) {
  if (stopped) co_return false;
  timer.expires_after(pause);
  co_await timer.async_wait(kNoThrow);
  co_return !stopped;
}

void BackgroundLoops::Spawn(std::shared_ptr<Loop> loop, asio::awaitable<void> task) {
  loops_.push_back(std::move(loop));
  asio::co_spawn(context_, std::move(task), ReportEscaped);
}

// The loops run on their context: they are stopped there, never from the
// thread that reloads.
BackgroundLoops::~BackgroundLoops() {
  asio::post(context_, [loops = std::move(loops_)] {
    for (const auto& loop : loops) {
      loop->stopped = true;
      loop->timer.cancel();
    }
  });
}

}  // namespace pellaquin
