#include "tunnel/connection/backend_pool.h"

#include <gtest/gtest.h>

#include <map>

#include "config/json_read.h"

namespace pellaquin {
namespace {

// The keys of a tunnel dialing these backends ("backends" as JSON) with these other connect keys.
TunnelKeys keysOf(const std::string& backends, const std::string& more = "") {
  Config config;
  const std::string text = R"({"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1}, "connect": {"backends": )" +
                           backends + more + "}}]}";
  EXPECT_FALSE(DecodeJson(text, config));
  auto keys = ParseTunnel(config.Tunnels->at(0));
  EXPECT_TRUE(keys) << keys.error().Err.Message();
  return *keys;
}

const std::string kThree = R"([{"address": "a", "port": 1}, {"address": "b", "port": 1, "weight": 2}, {"address": "c", "port": 1}])";

std::size_t pickOne(BackendPool& pool) {
  std::vector<bool> tried(pool.Size());
  return pool.Pick(tried).value();
}

const DialFailure kRefused{Error("dial tcp a:1: connect: connection refused"), CloseReason::DialFailed};

TEST(BackendPool, RoundRobinFollowsTheWeightsSmoothly) {
  BackendPool pool(keysOf(kThree), nullptr);
  std::vector<std::size_t> order;
  for (int i = 0; i < 8; ++i) order.push_back(pickOne(pool));
  // Weight 2 gets every other client, never two in a row.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 2, 1, 1, 0, 2, 1}));
}

TEST(BackendPool, RetriesNeverTakeTheSameBackendTwice) {
  BackendPool pool(keysOf(kThree), nullptr);
  std::vector<bool> tried(3);
  std::map<std::size_t, int> picked;
  for (int i = 0; i < 3; ++i) ++picked[pool.Pick(tried).value()];
  EXPECT_EQ(picked.size(), 3u);
  EXPECT_FALSE(pool.Pick(tried));
}

TEST(BackendPool, LeastConnectionsCountsOpenClientsForTheirWeight) {
  BackendPool pool(keysOf(kThree, R"(, "balance": "least-connections")"), nullptr);
  // Ties go in turn.
  EXPECT_EQ(pickOne(pool), 0u);
  EXPECT_EQ(pickOne(pool), 1u);
  EXPECT_EQ(pickOne(pool), 2u);
  std::vector<BackendLease> held;
  held.push_back(pool.Lease(0));
  held.push_back(pool.Lease(1));
  held.push_back(pool.Lease(1));
  held.push_back(pool.Lease(2));
  // a: 1 open for weight 1, b: 2 for 2, c: 1 for 1: a tie, taken in turn after the last (c).
  EXPECT_EQ(pickOne(pool), 0u);
  held.push_back(pool.Lease(0));
  held.push_back(pool.Lease(2));
  EXPECT_EQ(pickOne(pool), 1u) << "b has 2 open for weight 2; a and c have 2 for 1";
  held.clear();
  EXPECT_EQ(pool.States()[1]->Open, 0);
}

TEST(BackendPool, FailedDialsTakeABackendDownUntilNoneIsUp) {
  BackendPool pool(keysOf(kThree, R"(, "balance": "first")"), nullptr);
  EXPECT_EQ(pickOne(pool), 0u);
  for (int i = 0; i < BackendPool::kPassiveFall; ++i) {
    EXPECT_TRUE(pool.States()[0]->Up);
    pool.Dialed(0, &kRefused);
  }
  EXPECT_FALSE(pool.States()[0]->Up);
  EXPECT_EQ(pickOne(pool), 1u) << "the next in order while the first is down";
  for (std::size_t b : {1u, 2u}) {
    for (int i = 0; i < BackendPool::kPassiveFall; ++i) pool.Dialed(b, &kRefused);
  }
  // None up: every one is tried, in order.
  std::vector<bool> tried(3);
  EXPECT_EQ(pool.Pick(tried), 0u);
  EXPECT_EQ(pool.Pick(tried), 1u);
  pool.Dialed(1, nullptr);
  EXPECT_TRUE(pool.States()[1]->Up) << "without health checks one good dial brings it up";
  EXPECT_EQ(pool.States()[1]->Dials[static_cast<std::size_t>(DialResult::Success)], 1u);
  EXPECT_EQ(pool.States()[1]->Dials[static_cast<std::size_t>(DialResult::Failed)], 3u);
}

TEST(BackendPool, ChecksRiseAndFall) {
  BackendPool pool(keysOf(kThree, R"(, "health-check": {"rise": 2, "fall": 2})"), nullptr);
  BackendState& a = *pool.States()[0];
  pool.Checked(0, &kRefused);
  pool.Dialed(0, &kRefused);  // a client's failed dial counts as a failed check
  EXPECT_FALSE(a.Up);
  pool.Dialed(0, nullptr);
  EXPECT_FALSE(a.Up) << "only checks bring a checked backend up";
  pool.Checked(0, nullptr);
  EXPECT_FALSE(a.Up);
  pool.Checked(0, nullptr);
  EXPECT_TRUE(a.Up);
  EXPECT_EQ(a.Checks[static_cast<std::size_t>(DialResult::Success)], 2u);
}

TEST(BackendPool, AReloadKeepsTheStateOfBackendsThatStay) {
  BackendPool before(keysOf(kThree), nullptr);
  for (int i = 0; i < BackendPool::kPassiveFall; ++i) before.Dialed(1, &kRefused);
  const BackendLease held = before.Lease(2);
  BackendPool after(keysOf(R"([{"address": "c", "port": 1}, {"address": "b", "port": 1}, {"address": "d", "port": 1}])"),
                    &before);
  EXPECT_EQ(after.States()[0], before.States()[2]);
  EXPECT_EQ(after.States()[0]->Open, 1);
  EXPECT_FALSE(after.States()[1]->Up);
  EXPECT_TRUE(after.States()[2]->Up);
  EXPECT_NE(after.States()[2], before.States()[0]);
}

}  // namespace
}  // namespace pellaquin
