/*
 * Checks the mapping from CloseReason to its text name from two sides. One test walks the
 * enumeration by number and asks for distinct, well-formed names. The other compares each reason
 * with a fixed string, which also catches two names being swapped.
 */
#include "tunnel/observe/connection_record.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace pellaquin {
namespace {

TEST(CloseReason, EveryReasonHasItsOwnName) {
  std::set<std::string_view> names;
  // Relies on the values running from 0 without gaps and on ConnectionLimit being the last; a
  // reason added after it would not be visited here.
  for (int i = 0; i <= static_cast<int>(CloseReason::ConnectionLimit); ++i) {
    const std::string_view name = CloseReasonName(static_cast<CloseReason>(i));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
    names.insert(name);
  }
  // The set drops duplicates, so two reasons sharing a name leave it one short.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(CloseReason::ConnectionLimit) + 1);
}

// Logs, metrics and operators' alerts read these names: each reason keeps
// its own, whatever the order of the enumeration.
TEST(CloseReason, EachReasonHasTheNameOperatorsRead) {
  const std::pair<CloseReason, std::string_view> pinned[] = {
      {CloseReason::ClientClosed, "client_closed"},
      {CloseReason::BackendClosed, "backend_closed"},
      {CloseReason::ClientReset, "client_reset"},
      {CloseReason::BackendReset, "backend_reset"},
      {CloseReason::ClientHandshakeFailed, "client_handshake_failed"},
      {CloseReason::ClientHandshakeTimeout, "client_handshake_timeout"},
      {CloseReason::ClientCertificateRejected, "client_certificate_rejected"},
      {CloseReason::DialFailed, "dial_failed"},
      {CloseReason::DialTimeout, "dial_timeout"},
      {CloseReason::BackendHandshakeFailed, "backend_handshake_failed"},
      {CloseReason::BackendCertificateRejected, "backend_certificate_rejected"},
      {CloseReason::IdleTimeout, "idle_timeout"},
      {CloseReason::ProxyHeaderInvalid, "proxy_header_invalid"},
      {CloseReason::ProxyHeaderTimeout, "proxy_header_timeout"},
      {CloseReason::UnknownServerName, "unknown_server_name"},
      {CloseReason::ProxyPeerUntrusted, "proxy_peer_untrusted"},
      {CloseReason::ConnectionLimit, "connection_limit"},
  };
  // Fails when the number of reasons changes but the table does not, so a new reason needs its row
  // here.
  EXPECT_EQ(std::size(pinned), kCloseReasonCount);
  for (const auto& [reason, name] : pinned) EXPECT_EQ(CloseReasonName(reason), name);
}

}  // namespace
}  // namespace pellaquin
