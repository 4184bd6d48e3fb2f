/*
 * Gives close reasons and durations the text that log lines show.
 */
#include "tunnel/observe/connection_record.h"

#include <array>
#include <cstdio>

namespace pellaquin {

std::string_view CloseReasonName(CloseReason reason) {
  // Indexed by the enumerator's value, so the order must follow CloseReason: DialFailed is 7 and
  // picks "dial_failed".
  static constexpr std::array<std::string_view, kCloseReasonCount> kNames = {
      "client_closed",          "backend_closed",         "client_reset",
      "backend_reset",          "client_handshake_failed", "client_handshake_timeout",
      "client_certificate_rejected", "dial_failed",       "dial_timeout",
      "backend_handshake_failed", "backend_certificate_rejected", "idle_timeout",
      "proxy_header_invalid",   "proxy_header_timeout",   "unknown_server_name",
      "proxy_peer_untrusted",   "connection_limit",
  };
  static_assert(kNames.size() == static_cast<std::size_t>(CloseReason::ConnectionLimit) + 1);
  return kNames[static_cast<std::size_t>(reason)];
}

std::string Milliseconds(ConnectionRecord::Clock::duration duration) {
  // Cuts to whole microseconds, then splits them: 1234567 ns becomes 1234, written "1.234". The
  // zero padding matters, as 5 microseconds must read "0.005", not "0.5".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  return text;
}

}  // namespace pellaquin
