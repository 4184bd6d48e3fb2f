#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/observe/connection_record.h"

namespace pellaquin {

// A count written by one thread and read by any: a relaxed load and store,
// as cheap as a plain add, never a locked one.
class Count {
 public:
  void Add(std::uint64_t n) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds of histogram buckets, in seconds: the steps before the relay
// (dial, handshake) take milliseconds, whole connections up to hours.
inline constexpr std::array<double, 12> kStepBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,   0.25,   0.5,   1,    2.5,   10};
inline constexpr std::array<double, 12> kConnectionBounds = {0.01, 0.1, 0.5, 1,    5,    10,
                                                             30,   60,  300, 1800, 3600, 86400};

// A histogram summed over threads: counts per bucket (the last one above
// every bound), cumulative as the exposition wants them, and the sum.
struct DurationTotals {
  std::span<const double> Bounds;
  std::vector<std::uint64_t> Cumulative;  // one per bound, then the count of all
  double SumSeconds = 0;
};

// One thread's share of a histogram of durations.
class DurationCounts {
 public:
  explicit DurationCounts(std::span<const double, 12> bounds) : bounds_(bounds) {}

  void Add(ConnectionRecord::Clock::duration duration);
  // Adds this share into totals whose Cumulative holds one count per bucket.
  void AddTo(DurationTotals& totals) const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::span<const double, 12> bounds_;
  std::array<Count, 13> buckets_;
  Count nanoseconds_;
};

// Everything counted about a tunnel's connections, summed over threads.
struct TrafficTotals {
  std::uint64_t Accepted = 0;
  std::uint64_t Active = 0;
  std::array<std::uint64_t, kCloseReasonCount> Closed{};
  std::uint64_t FromClient = 0;
  std::uint64_t ToClient = 0;
  DurationTotals Dial;
  DurationTotals Handshake;
  DurationTotals Lifetime;
};

// One engine thread's counts for one tunnel, written by that thread only:
// once when a connection is accepted and once when it ends, never per read
// or write. Aligned apart so threads do not share a cache line.
struct alignas(64) TrafficCounts {
  Count Accepted;
  Count Ended;
  // Connections on an address shared by name that began, and stopped,
  // waiting here for the hello that names their tunnel: open, not yet accepted.
  Count HelloWaits;
  Count HelloWaitsEnded;
  std::array<Count, kCloseReasonCount> Closed;
  Count FromClient;
  Count ToClient;
  DurationCounts Dial{kStepBounds};
  DurationCounts Handshake{kStepBounds};
  DurationCounts Lifetime{kConnectionBounds};

  // Counts the ended connection from its complete record.
  void Finish(const ConnectionRecord& record);
};

// The totals of every thread's counts.
TrafficTotals SumTraffic(std::span<const TrafficCounts> shares);

}  // namespace pellaquin
