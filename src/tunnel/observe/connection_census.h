#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/engine/engine.h"
#include "tunnel/observe/traffic_counts.h"

namespace pellaquin {

// How many connections the process has open, for a stop that waits for
// them. Each engine thread counts the connections it opens and closes (a
// connection lives on one thread), so nothing shared is written; the
// counts are summed when asked.
class ConnectionCensus {
 public:
  explicit ConnectionCensus(std::size_t threads) : shares_(threads) {}

  void Opened() { shares_[Engine::ThreadIndex()].Opened.Add(1); }
  void Closed() { shares_[Engine::ThreadIndex()].Closed.Add(1); }

  std::uint64_t Open() const {
    std::uint64_t open = 0;
    for (const Share& share : shares_) {
      // Closed first: it never passes Opened, which only grows.
      const std::uint64_t closed = share.Closed.Read();
      open += share.Opened.Read() - closed;
    }
    return open;
  }

  // Connections opened and closed since the start: a change tells that
  // something happened.
  std::uint64_t Events() const {
    std::uint64_t events = 0;
    for (const Share& share : shares_) events += share.Opened.Read() + share.Closed.Read();
    return events;
  }

 private:
  struct alignas(64) Share {
    Count Opened;
    Count Closed;
  };
  std::vector<Share> shares_;
};

}  // namespace pellaquin
