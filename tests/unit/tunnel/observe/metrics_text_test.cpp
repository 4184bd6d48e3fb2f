/*
 * Follows connection counts from per-thread shares to the metrics page. Finished records go into
 * TrafficCounts, SumTraffic merges the shares into totals, and RenderMetricsText prints those
 * totals with the process facts. The first test checks the sums and histogram buckets, the second
 * the exact lines, labels and omissions in the text.
 */
#include "tunnel/observe/metrics_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace pellaquin {
namespace {

using namespace std::chrono_literals;

// Matches whole lines only, so an expected value of 1 is not satisfied by a line ending in 12. The
// first line of the text has no newline before it and needs its own check.
bool hasLine(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// Sets the duration by hand instead of calling End, so that records fall into known buckets
// whatever the clock says.
ConnectionRecord ended(CloseReason reason, ConnectionRecord::Clock::duration duration) {
  ConnectionRecord record;
  record.Reason = reason;
  record.Duration = duration;
  return record;
}

TEST(TrafficCounts, SumsThreadsIntoCumulativeBuckets) {
  auto shares = std::make_unique<TrafficCounts[]>(2);
  shares[0].Accepted.Add(3);
  shares[1].Accepted.Add(1);
  ConnectionRecord relayed = ended(CloseReason::ClientClosed, 2s);
  relayed.Dial = 3ms;  // between the bounds 0.0025 and 0.005
  relayed.FromClient = 10;
  relayed.ToClient = 20;
  shares[0].Finish(relayed);
  shares[1].Finish(ended(CloseReason::DialFailed, 100000s));  // above every bound
  shares[1].Finish(ended(CloseReason::DialFailed, 10ms));    // on a bound: counted in it

  const TrafficTotals totals = SumTraffic({shares.get(), 2});
  EXPECT_EQ(totals.Accepted, 4u);
  // Active is what was accepted less what was closed, 4 - 3 = 1, and makes sense only over all
  // shares: the second one accepted 1 but finished 2.
  EXPECT_EQ(totals.Active, 1u);
  EXPECT_EQ(totals.Closed[static_cast<std::size_t>(CloseReason::DialFailed)], 2u);
  EXPECT_EQ(totals.Closed[static_cast<std::size_t>(CloseReason::ClientClosed)], 1u);
  EXPECT_EQ(totals.FromClient, 10u);
  EXPECT_EQ(totals.ToClient, 20u);
  // Only the relayed record has a dial time. Its 3ms is first counted at the third bound, 0.005,
  // and in every later bucket, as the counts are cumulative.
  EXPECT_EQ(totals.Dial.Cumulative, (std::vector<std::uint64_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The 10ms record is in from the first bucket, the 2s one from the fifth, and the 100000s one
  // only in the last, which has no upper bound.
  EXPECT_EQ(totals.Lifetime.Cumulative, (std::vector<std::uint64_t>{1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3}));
  EXPECT_DOUBLE_EQ(totals.Lifetime.SumSeconds, 100002.01);
  EXPECT_EQ(totals.Handshake.Cumulative.back(), 0u);
}

TEST(RenderMetricsText, WritesEachFamilyWithItsLabels) {
  auto share = std::make_unique<TrafficCounts[]>(1);
  share[0].Accepted.Add(2);
  share[0].Finish(ended(CloseReason::ClientHandshakeTimeout, 1s));
  // The quotes in the tunnel name and the backslash in the subject must both come out escaped in
  // the label values.
  TunnelSnapshot tunnel{"<127.0.0.1:1 -> \"b\":2>", SumTraffic({share.get(), 1}),
                        {{"server.pem", "CN=server,O=A\\, B", 1893456000}}, {}, std::nullopt};
  ProcessSnapshot process{"1.1", 6137, "TLS 3", 1700000000.5, {12, 1024, std::nullopt}, 7, {3, 1, 1700000100.5}};

  const std::string text = RenderMetricsText(process, {tunnel});
  const std::string label = R"(tunnel="<127.0.0.1:1 -> \"b\":2>")";
  EXPECT_TRUE(hasLine(text, "# TYPE pellaquin_connections_accepted_total counter"));
  EXPECT_TRUE(hasLine(text, "pellaquin_connections_accepted_total{" + label + "} 2"));
  EXPECT_TRUE(hasLine(text, "pellaquin_connections_active{" + label + "} 1"));
  EXPECT_TRUE(hasLine(text, R"(pellaquin_connections_closed_total{reason="client_handshake_timeout",)" + label + "} 1"));
  // Reasons that never occurred are still written, with 0, so each series exists before its first
  // event.
  EXPECT_TRUE(hasLine(text, R"(pellaquin_connections_closed_total{reason="idle_timeout",)" + label + "} 0"));
  EXPECT_TRUE(
      hasLine(text, R"(pellaquin_client_handshake_failures_total{reason="client_handshake_timeout",)" + label + "} 1"));
  EXPECT_TRUE(hasLine(text, R"(pellaquin_dial_failures_total{reason="dial_timeout",)" + label + "} 0"));
  // Only failures of each kind are listed under it.
  EXPECT_EQ(text.find(R"(pellaquin_dial_failures_total{reason="client)"), std::string::npos);
  EXPECT_EQ(text.find(R"(pellaquin_client_handshake_failures_total{reason="dial)"), std::string::npos);
  // The 1s connection lies on the bound 1, so it is missing from 0.5 and counted from 1 on; the
  // +Inf bucket equals the count.
  EXPECT_TRUE(hasLine(text, "pellaquin_connection_duration_seconds_bucket{" + label + R"(,le="0.5"} 0)"));
  EXPECT_TRUE(hasLine(text, "pellaquin_connection_duration_seconds_bucket{" + label + R"(,le="1"} 1)"));
  EXPECT_TRUE(hasLine(text, "pellaquin_connection_duration_seconds_bucket{" + label + R"(,le="+Inf"} 1)"));
  EXPECT_TRUE(hasLine(text, "pellaquin_connection_duration_seconds_count{" + label + "} 1"));
  EXPECT_TRUE(hasLine(text, "pellaquin_dial_duration_seconds_count{" + label + "} 0"));
  EXPECT_TRUE(hasLine(text, R"(pellaquin_certificate_not_after_seconds{file="server.pem",side="listen",)"
                            R"(subject="CN=server,O=A\\, B",)" + label + "} 1893456000"));
  EXPECT_TRUE(hasLine(text, R"(pellaquin_build_info{build="6137",tls_library="TLS 3",version="1.1"} 1)"));
  EXPECT_TRUE(hasLine(text, "pellaquin_start_time_seconds 1700000000.5"));
  EXPECT_TRUE(hasLine(text, "pellaquin_open_fds 12"));
  EXPECT_TRUE(hasLine(text, "pellaquin_max_fds 1024"));
  EXPECT_EQ(text.find("pellaquin_resident_memory_bytes"), std::string::npos);  // not told: left out
  EXPECT_TRUE(hasLine(text, "pellaquin_access_log_dropped_lines_total 7"));
  EXPECT_EQ(text.find("ocsp"), std::string::npos);  // the tunnel staples nothing

  // Once there is a count, the family appears; without one, the text must not mention ocsp at all.
  tunnel.OcspRefused = 3;
  EXPECT_TRUE(hasLine(RenderMetricsText(process, {tunnel}), "pellaquin_ocsp_responses_refused_total{" + label + "} 3"));
}

}  // namespace
}  // namespace pellaquin
