// libFuzzer target: PeekServerName over arbitrary bytes must never crash or
// read out of bounds, and must keep the promises a listener relies on: it
// never waits for more than its bound, and asks for more than it has when
// it waits; a name it gives is a lower-case
// host name, and the answer for a complete record does not change when
// more bytes follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/client_hello.h"

using pellaquin::ClientHelloPeek;
using Status = ClientHelloPeek::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const ClientHelloPeek peeked = pellaquin::PeekServerName(bytes);
  if (peeked.State == Status::Incomplete &&
      (peeked.Needed <= size || peeked.Needed > pellaquin::kMaxClientHelloBytes)) {
    std::abort();
  }
  if (peeked.ServerName) {
    if (peeked.State != Status::Complete || peeked.ServerName->empty()) std::abort();
    for (char c : *peeked.ServerName) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  if (peeked.State == Status::Incomplete) return 0;
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0x16);
  const ClientHelloPeek again = pellaquin::PeekServerName(longer);
  if (again.State != peeked.State || again.ServerName != peeked.ServerName) std::abort();
  return 0;
}
