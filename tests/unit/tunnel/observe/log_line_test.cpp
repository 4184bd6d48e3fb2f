/*
 * Formats hand-built connection records with FormatLogLine and checks the text and JSON lines that
 * result. dialFailure builds a record that never got past the dial, and relayed extends it with a
 * backend, traffic and TLS facts. parseText turns a text line back into fields, so most checks
 * don't depend on field order. Quoting and escaping are checked on the raw line instead, since
 * parsing would hide them.
 */
#include "tunnel/observe/log_line.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace pellaquin {
namespace {

using namespace std::chrono_literals;

// Splits a text line as a reader of the format would: blanks between pairs,
// the first "=" between key and value, double quotes with backslash escapes.
std::map<std::string, std::string> parseText(const std::string& line) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(line.ends_with('\n'));
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < line.size() && line[at] != '\n') {
    const std::size_t equals = line.find('=', at);
    const std::string key = line.substr(at, equals - at);
    std::string value;
    at = equals + 1;
    if (line[at] == '"') {
      for (++at; line[at] != '"'; ++at) {
        if (line[at] == '\\') ++at;
        value += line[at];
      }
      ++at;
    } else {
      while (line[at] != ' ' && line[at] != '\n') value += line[at++];
    }
    // emplace refuses a key that is already there, so a field written twice fails here instead of
    // being silently merged.
    EXPECT_TRUE(fields.emplace(key, value).second) << "twice: " << key;
    if (line[at] == ' ') ++at;
  }
  return fields;
}

ConnectionRecord dialFailure() {
  ConnectionRecord record;
  record.Accepted = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 789ms;
  // Starting 1500us in the past gives the duration a known lower bound, although the clock is
  // real.
  record.Started = ConnectionRecord::Clock::now() - 1500us;
  record.Tunnel = "<127.0.0.1:8443 -> backend:80>";
  record.Client = "[::1]:5000";
  record.Listen = "[::1]:8443";
  record.End(CloseReason::DialTimeout);
  // The second End must not replace the reason given by the first; the text test expects
  // dial_timeout.
  record.End(CloseReason::ClientClosed);
  record.Dial = 2500us;
  return record;
}

ConnectionRecord relayed() {
  ConnectionRecord record = dialFailure();
  // Set directly, because another End would leave DialTimeout in place.
  record.Reason = CloseReason::ClientClosed;
  record.Backend = "10.0.0.1:80";
  record.Handshake = 12345us;
  record.FromClient = 17;
  // 2^40 = 1099511627776 needs more than 32 bits, so a narrowed counter would show.
  record.ToClient = 1ull << 40;
  // The empty third value is the server name, which the text line must leave out.
  record.Tls = TlsFacts{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "", "h2", "CN=a \"quoted\" name\\,O=x", true, true};
  return record;
}

TEST(LogLine, TextHoldsTheFactsAndLeavesOutTheAbsentOnes) {
  const auto fields = parseText(FormatLogLine(dialFailure(), LogFormat::Text));
  EXPECT_EQ(fields.at("time"), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(fields.at("tunnel"), "<127.0.0.1:8443 -> backend:80>");
  EXPECT_EQ(fields.at("client"), "[::1]:5000");
  EXPECT_EQ(fields.at("reason"), "dial_timeout");  // the first reason given stays
  EXPECT_EQ(fields.at("dial_ms"), "2.500");
  // A comparison of strings, which still holds for longer durations: "10.000" sorts after "1.500"
  // because '0' sorts after '.'.
  EXPECT_GE(fields.at("duration_ms"), "1.500");
  EXPECT_EQ(fields.at("bytes_from_client"), "0");
  for (const char* absent : {"backend", "handshake_ms", "tls_version", "sni", "alpn", "client_subject", "resumed"}) {
    EXPECT_EQ(fields.count(absent), 0u) << absent;
  }
}

TEST(LogLine, TextQuotesOnlyWhatAReaderWouldMisread) {
  const std::string line = FormatLogLine(relayed(), LogFormat::Text);
  // Colons and brackets need no quotes, while the blanks in the tunnel name do.
  EXPECT_NE(line.find(" client=[::1]:5000 "), std::string::npos) << line;
  EXPECT_NE(line.find(R"( tunnel="<127.0.0.1:8443 -> backend:80>" )"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(client_subject="CN=a \"quoted\" name\\,O=x")"), std::string::npos) << line;
  const auto fields = parseText(line);
  EXPECT_EQ(fields.at("client_subject"), "CN=a \"quoted\" name\\,O=x");
  EXPECT_EQ(fields.at("bytes_to_client"), "1099511627776");
  EXPECT_EQ(fields.at("handshake_ms"), "12.345");
  EXPECT_EQ(fields.at("client_verified"), "true");
  EXPECT_EQ(fields.at("alpn"), "h2");
  EXPECT_EQ(fields.count("sni"), 0u);

  ConnectionRecord control = relayed();
  // A raw newline here would split the record into two lines.
  control.Tls->ServerName = "a\nb\x7f";
  EXPECT_NE(FormatLogLine(control, LogFormat::Text).find(R"( sni="a\x0ab\x7f" )"), std::string::npos);
}

// Bytes a terminal would act on, or that are not UTF-8, are shown as \xNN
// byte by byte, in quotes; any other UTF-8 stands as it is.
TEST(LogLine, TextEscapesC1ControlsAndInvalidUtf8ByteByByte) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"caf\xc3\xa9.example", "caf\xc3\xa9.example"},                   // U+00E9
      {"\xc2\xa0\xe2\x80\xae\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x80\xae\xf0\x9f\x98\x80"},  // U+00A0, U+202E, U+1F600
      {"a\x9b" "31m", R"("a\x9b31m")"},                                  // a lone C1 byte
      {"a\xc2\x9b" "31m", R"("a\xc2\x9b31m")"},                         // U+009B, the encoded C1 control
      {"\xc2\x80\xc2\x9f", R"("\xc2\x80\xc2\x9f")"},                    // the first and last C1 controls
      {"x\xff\xfe", R"("x\xff\xfe")"},                                    // never UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                      // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                              // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                      // beyond U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                                      // cut short at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},                                    // cut short before ASCII
      {"\"\x9b", R"("\"\x9b")"},                                          // with a quote to escape
  };
  for (const auto& c : cases) {
    ConnectionRecord record = relayed();
    record.Tls->ServerName = c.name;
    const std::string line = FormatLogLine(record, LogFormat::Text);
    // Matching from the blank before sni up to the next field pins the whole value, including
    // whether it is quoted.
    EXPECT_NE(line.find(std::string(" sni=") + c.shown + " alpn=h2 "), std::string::npos) << line;
  }
}

TEST(LogLine, JsonHasTheSameFieldsTyped) {
  const std::string line = FormatLogLine(relayed(), LogFormat::Json);
  ASSERT_TRUE(line.ends_with("}\n"));
  // The only newline is the last byte, so one record stays one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto json = nlohmann::json::parse(line);
  const auto text = parseText(FormatLogLine(relayed(), LogFormat::Text));
  // Equal sizes plus every text key found in the JSON mean both formats have the same keys. Values
  // are not compared here, since each relayed() call takes its own start time.
  ASSERT_EQ(json.size(), text.size());
  for (const auto& [key, value] : text) EXPECT_TRUE(json.contains(key)) << key;
  EXPECT_EQ(json["time"], "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(json["client_subject"], "CN=a \"quoted\" name\\,O=x");
  EXPECT_EQ(json["bytes_to_client"], 1ull << 40);
  EXPECT_DOUBLE_EQ(json["handshake_ms"].get<double>(), 12.345);
  EXPECT_EQ(json["resumed"], true);

  ConnectionRecord invalid = relayed();
  invalid.Tls->ServerName = "\xff";
  // The invalid byte becomes U+FFFD (ef bf bd); left as it was, it would make the parser throw.
  EXPECT_EQ(nlohmann::json::parse(FormatLogLine(invalid, LogFormat::Json))["sni"], "\xef\xbf\xbd");
}

}  // namespace
}  // namespace pellaquin
