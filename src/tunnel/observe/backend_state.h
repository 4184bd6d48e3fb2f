#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/observe/connection_record.h"

namespace pellaquin {

// How a dial to a backend ended, a client's or a health check's.
enum class DialResult : std::uint8_t { Success, Failed, Timeout, HandshakeFailed, CertificateRejected };
inline constexpr std::size_t kDialResultCount = 5;

// The result a dial that ended for this reason had.
DialResult DialResultOf(CloseReason reason);
// As the metrics label it.
const char* DialResultName(DialResult result);

// One backend of a tunnel with several: whether it is up, its open
// connections and its counts. Shared by the tunnel's connections, its
// health checks and the metrics, on any thread; kept across a reload that
// keeps the backend, so that neither its health nor its counts start over.
struct BackendState {
  explicit BackendState(std::string text) : Text(std::move(text)) {}

  using Clock = std::chrono::steady_clock;

  const std::string Text;                 // its address as "host:port", what it is matched and labelled by
  std::atomic<bool> Up{true};             // gets clients; a backend starts up
  std::atomic<std::int64_t> Open{0};      // clients sent to it and not yet closed
  std::array<std::atomic<std::uint64_t>, kDialResultCount> Dials{};   // clients' dials, by result
  std::array<std::atomic<std::uint64_t>, kDialResultCount> Checks{};  // health checks, by result

  // The streaks that move it down and up, under the mutex.
  std::mutex Mutex;
  std::int64_t FailuresInRow = 0;
  std::int64_t SuccessesInRow = 0;
  Clock::time_point RetryAt{};  // down without health checks: when a client may try it again
};

// What one scrape shows of a backend.
struct BackendSnapshot {
  std::string Text;
  bool Up = true;
  std::int64_t Open = 0;
  std::array<std::uint64_t, kDialResultCount> Dials{};
  std::array<std::uint64_t, kDialResultCount> Checks{};
};

BackendSnapshot SnapshotOf(const BackendState& state);

}  // namespace pellaquin
