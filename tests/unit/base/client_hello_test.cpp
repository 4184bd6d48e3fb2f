#include "base/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <vector>

namespace pellaquin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first flight of a real client: OpenSSL's hello, with the server name
// when one is given, as it would go on the wire.
Bytes clientHello(const char* serverName, int maxVersion = TLS1_3_VERSION) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, maxVersion);
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  SSL_connect(ssl);  // wants to read the answer: the hello is written by then
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  Bytes hello(data, data + size);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

ClientHelloPeek peek(const Bytes& bytes) { return PeekServerName(bytes); }

TEST(PeekServerName, ReadsTheNameOfARealClientHello) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const ClientHelloPeek named = peek(clientHello("Www.Example.COM", version));
    EXPECT_EQ(named.State, ClientHelloPeek::Status::Complete);
    EXPECT_EQ(named.ServerName, "www.example.com");
    const ClientHelloPeek unnamed = peek(clientHello(nullptr, version));
    EXPECT_EQ(unnamed.State, ClientHelloPeek::Status::Complete);
    EXPECT_FALSE(unnamed.ServerName);
  }
}

TEST(PeekServerName, EveryPrefixOfTheRecordIsIncomplete) {
  const Bytes hello = clientHello("a.example");
  for (std::size_t size = 0; size < hello.size(); ++size) {
    EXPECT_EQ(PeekServerName(std::span(hello).first(size)).State, ClientHelloPeek::Status::Incomplete) << size;
  }
  Bytes more = hello;
  more.insert(more.end(), {1, 2, 3});  // what follows the record is not read
  EXPECT_EQ(peek(more).ServerName, "a.example");
}

TEST(PeekServerName, RefusesWhatIsNotAClientHello) {
  const Bytes hello = clientHello("a.example");
  // The offset of the server name's first byte, found the way a reader would not need to.
  const std::string name = "a.example";
  const auto at = std::search(hello.begin(), hello.end(), name.begin(), name.end()) - hello.begin();
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"an alert record", 0, 21}, Case{"an SSL 2 hello", 0, 0x80}, Case{"version 4", 1, 4},
                        Case{"a server hello", 5, 2}, Case{"a record over 16 KiB", 3, 0x41},
                        Case{"a name with a blank", static_cast<std::size_t>(at) + 1, ' '},
                        Case{"a name with a NUL", static_cast<std::size_t>(at), 0}}) {
    Bytes broken = hello;
    broken[c.offset] = c.value;
    EXPECT_EQ(peek(broken).State, ClientHelloPeek::Status::NotTls) << c.what;
  }
  EXPECT_EQ(peek(Bytes{'G', 'E', 'T', ' ', '/'}).State, ClientHelloPeek::Status::NotTls);
  EXPECT_EQ(peek(Bytes{22, 3, 1, 0, 0}).State, ClientHelloPeek::Status::NotTls);  // an empty record
}

// The hello of a one-record flight carried in records of these sizes (the
// last one takes the rest).
Bytes inRecords(const Bytes& flight, std::vector<std::size_t> sizes) {
  Bytes out;
  for (std::size_t at = 5, i = 0; at < flight.size(); ++i) {
    const std::size_t size = i < sizes.size() ? std::min(sizes[i], flight.size() - at) : flight.size() - at;
    out.insert(out.end(), {22, 3, 1, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    out.insert(out.end(), flight.begin() + static_cast<long>(at), flight.begin() + static_cast<long>(at + size));
    at += size;
  }
  return out;
}

TEST(PeekServerName, AHelloSplitOverRecordsIsReadWhole) {
  const Bytes flight = clientHello("a.example");
  for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{1}, {3, 2}, {40}, {100, 1, 1}}) {
    const Bytes split = inRecords(flight, sizes);
    EXPECT_EQ(peek(split).ServerName, "a.example") << sizes.front();
    for (std::size_t size = 0; size < split.size(); ++size) {
      const ClientHelloPeek part = PeekServerName(std::span(split).first(size));
      ASSERT_EQ(part.State, ClientHelloPeek::Status::Incomplete) << size;
      EXPECT_GT(part.Needed, size);
      EXPECT_LE(part.Needed, split.size());
    }
  }
  Bytes alert = inRecords(flight, {40});
  alert[5 + 40] = 21;  // the second record is not a handshake record
  EXPECT_EQ(peek(alert).State, ClientHelloPeek::Status::NotTls);
}

TEST(PeekServerName, AHelloBeyondTheBoundIsRefused) {
  // One-byte records take six bytes each: a hello of 6000 bytes so carried is too much.
  Bytes big = {22, 3, 1, 0, 0, 1, 0, 6000 >> 8, 6000 & 0xff};
  big.resize(big.size() + 6000, 0);
  const Bytes split = inRecords(big, std::vector<std::size_t>(big.size(), 1));
  const ClientHelloPeek refused = peek(split);
  EXPECT_EQ(refused.State, ClientHelloPeek::Status::NotTls);
  Bytes huge = clientHello(nullptr);
  huge[6] = 0x01;  // the top byte of the hello's own length: 64 KiB
  EXPECT_EQ(peek(huge).State, ClientHelloPeek::Status::NotTls);
}

TEST(ServerNameMatches, ExactAndOneLabelWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  for (const Case& c : {Case{"www.example.com", "www.example.com", true}, Case{"WWW.example.com", "www.EXAMPLE.com", true},
                        Case{"www.example.com", "example.com", false}, Case{"*.example.com", "a.example.com", true},
                        Case{"*.example.com", "A.Example.Com", true}, Case{"*.example.com", "a.b.example.com", false},
                        Case{"*.example.com", "example.com", false}, Case{"*.example.com", ".example.com", false},
                        Case{"*.example.com", "aexample.com", false}}) {
    EXPECT_EQ(ServerNameMatches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace pellaquin
