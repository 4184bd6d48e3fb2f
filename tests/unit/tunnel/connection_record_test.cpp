#include "tunnel/connection_record.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace pellaquin {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> fieldsOf(const ConnectionRecord& record) {
  std::map<std::string, std::string> fields;
  ForEachField(record, [&](std::string_view key, std::string_view value) {
    EXPECT_TRUE(fields.emplace(key, value).second) << "twice: " << key;
  });
  return fields;
}

TEST(CloseReason, EveryReasonHasItsOwnName) {
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(CloseReason::ConnectionLimit); ++i) {
    const std::string_view name = CloseReasonName(static_cast<CloseReason>(i));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(CloseReason::ConnectionLimit) + 1);
}

TEST(ConnectionRecord, FirstReasonStaysAndAbsentFactsAreLeftOut) {
  ConnectionRecord record;
  record.Started = ConnectionRecord::Clock::now() - 1500us;
  record.Client = "127.0.0.1:5000";
  record.End(CloseReason::DialTimeout);
  record.End(CloseReason::ClientClosed);
  record.Dial = 2500us;
  const auto plain = fieldsOf(record);
  EXPECT_EQ(plain.at("reason"), "dial_timeout");
  EXPECT_EQ(plain.at("dial_ms"), "2.500");
  EXPECT_GE(plain.at("duration_ms"), "1.500");
  EXPECT_EQ(plain.at("bytes_from_client"), "0");
  for (const char* absent : {"handshake_ms", "tls_version", "sni", "alpn", "client_subject", "resumed"}) {
    EXPECT_EQ(plain.count(absent), 0u) << absent;
  }

  record.Tls = TlsFacts{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "", "h2", "CN=client", true, false};
  const auto tls = fieldsOf(record);
  EXPECT_EQ(tls.at("alpn"), "h2");
  EXPECT_EQ(tls.at("client_subject"), "CN=client");
  EXPECT_EQ(tls.at("client_verified"), "true");
  EXPECT_EQ(tls.at("resumed"), "false");
  EXPECT_EQ(tls.count("sni"), 0u);
}

}  // namespace
}  // namespace pellaquin
