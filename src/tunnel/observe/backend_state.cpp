/*
 * Sorts the close reason of a failed dial into a result, names results for the metrics, and copies
 * a backend's live atomics into a plain snapshot.
 */
#include "tunnel/observe/backend_state.h"

namespace pellaquin {

DialResult DialResultOf(CloseReason reason) {
  switch (reason) {
    case CloseReason::DialTimeout: return DialResult::Timeout;
    case CloseReason::BackendHandshakeFailed: return DialResult::HandshakeFailed;
    case CloseReason::BackendCertificateRejected: return DialResult::CertificateRejected;
    // DialFailed and reasons unrelated to dialing land here; Success is never returned.
    default: return DialResult::Failed;
  }
}

const char* DialResultName(DialResult result) {
  switch (result) {
    case DialResult::Success: return "success";
    case DialResult::Failed: return "dial_failed";
    case DialResult::Timeout: return "dial_timeout";
    case DialResult::HandshakeFailed: return "backend_handshake_failed";
    case DialResult::CertificateRejected: return "backend_certificate_rejected";
  }
  // Reached only by a value outside the enum.
  return "dial_failed";
}

BackendSnapshot SnapshotOf(const BackendState& state) {
  // Loads are relaxed and take no lock, so the numbers need not belong to one instant.
  BackendSnapshot snapshot{state.Text, state.Up.load(std::memory_order_relaxed),
                           state.Open.load(std::memory_order_relaxed)};
  for (std::size_t i = 0; i < kDialResultCount; ++i) {
    snapshot.Dials[i] = state.Dials[i].load(std::memory_order_relaxed);
    snapshot.Checks[i] = state.Checks[i].load(std::memory_order_relaxed);
  }
  return snapshot;
}

}  // namespace pellaquin
