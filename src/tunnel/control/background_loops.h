#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace pellaquin {

// Coroutines of a tunnel's that run on one context between the tunnel's
// start and its end or replacement (OCSP fetches, health checks): each
// pauses on a timer of its own between rounds, and the owner's end stops
// them all.
class BackgroundLoops {
 public:
  // What one loop keeps; a loop's own state derives from it.
  struct Loop {
    explicit Loop(asio::io_context& context) : timer(context) {}
    // Waits out the pause; false once the loops are stopped.
    asio::awaitable<bool> Pause(std::chrono::steady_clock::duration pause);

    asio::steady_timer timer;
    bool stopped = false;
  };

  explicit BackgroundLoops(asio::io_context& context) : context_(context) {}
  // Stops every loop: none starts a round after this; one under way ends
  // by its own deadline.
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Runs `task` on the context until it returns; `loop` is its state.
  void Spawn(std::shared_ptr<Loop> loop, asio::awaitable<void> task);

 private:
  asio::io_context& context_;
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace pellaquin
