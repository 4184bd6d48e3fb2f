/*
 * Counts a tunnel's connections in per-thread shares and adds the shares up on request. Finish
 * spreads one ended connection's record over its share's counters and histograms; SumTraffic later
 * walks the shares and builds fresh totals. Reads take no lock, so totals gathered during traffic
 * are not a picture of one instant.
 */
#include "tunnel/observe/traffic_counts.h"

#include <algorithm>
#include <chrono>

namespace pellaquin {

void DurationCounts::Add(ConnectionRecord::Clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // Bounds are inclusive upper limits: with kStepBounds, 3 ms goes to index 2 (up to 0.005), and
  // anything above 10 s to index 12, the extra last bucket.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[static_cast<std::size_t>(bucket)].Add(1);
  // A negative duration adds 0; cast to unsigned it would wrap to a huge number.
  nanoseconds_.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count())));
}

void DurationCounts::AddTo(DurationTotals& totals) const {
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    below += buckets_[i].Read();
    // Buckets hold separate counts, totals running ones: buckets 2, 1, 0 add 2, 3, 3.
    totals.Cumulative[i] += below;
  }
  totals.SumSeconds += static_cast<double>(nanoseconds_.Read()) / 1e9;
}

void TrafficCounts::Finish(const ConnectionRecord& record) {
  if (record.Reason) Closed[static_cast<std::size_t>(*record.Reason)].Add(1);
  FromClient.Add(record.FromClient);
  ToClient.Add(record.ToClient);
  if (record.Dial) Dial.Add(*record.Dial);
  if (record.Handshake) Handshake.Add(*record.Handshake);
  Lifetime.Add(record.Duration);
  Ended.Add(1);
}

namespace {

DurationTotals emptyTotals(const DurationCounts& counts) {
  return {counts.Bounds(), std::vector<std::uint64_t>(counts.Bounds().size() + 1), 0};
}

}  // namespace

TrafficTotals SumTraffic(std::span<const TrafficCounts> shares) {
  TrafficTotals totals;
  if (shares.empty()) return totals;
  // AddTo indexes Cumulative without resizing it, so it is sized here first.
  totals.Dial = emptyTotals(shares.front().Dial);
  totals.Handshake = emptyTotals(shares.front().Handshake);
  totals.Lifetime = emptyTotals(shares.front().Lifetime);
  std::uint64_t ended = 0;
  std::uint64_t opened = 0;
  for (const TrafficCounts& share : shares) {
    // What ends is read before what begins, so that a connection seen to end is seen to begin.
    ended += share.Ended.Read() + share.HelloWaitsEnded.Read();
    opened += share.HelloWaits.Read();
    totals.Accepted += share.Accepted.Read();
    for (std::size_t i = 0; i < kCloseReasonCount; ++i) totals.Closed[i] += share.Closed[i].Read();
    totals.FromClient += share.FromClient.Read();
    totals.ToClient += share.ToClient.Read();
    share.Dial.AddTo(totals.Dial);
    share.Handshake.AddTo(totals.Handshake);
    share.Lifetime.AddTo(totals.Lifetime);
  }
  // Reads made while connections come and go may see an end before its
  // accept: never show fewer than none active.
  opened += totals.Accepted;
  // With 5 accepted, 2 hello waits begun, and 3 connections and 1 wait ended, 7 - 4 leaves 3
  // active.
  totals.Active = opened > ended ? opened - ended : 0;
  return totals;
}

}  // namespace pellaquin
