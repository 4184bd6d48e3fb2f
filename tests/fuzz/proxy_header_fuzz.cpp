// libFuzzer target: ParseProxyHeader over arbitrary bytes must never crash
// or read out of bounds, and must keep the promises a reader relies on: a
// complete header lies within the bytes and the size limit, one byte less
// of it is incomplete, an incomplete one is below the limit, and the
// addresses it gives come out the same when written again in either
// version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/proxy_header.h"

namespace {

using pellaquin::ParseProxyHeader;
using pellaquin::ProxyParse;
using Status = ProxyParse::Status;

ProxyParse parse(const std::string& text) {
  return ParseProxyHeader(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void checkRewritten(const pellaquin::ProxyAddresses& addresses) {
  const std::string line = pellaquin::ProxyHeaderV1(addresses);
  for (const std::string& header : {line, pellaquin::ProxyHeaderV2(addresses, "")}) {
    const ProxyParse again = parse(header);
    if (again.State != Status::Complete || again.Size != header.size() || !again.Addresses) std::abort();
    if (pellaquin::ProxyHeaderV1(*again.Addresses) != line) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const ProxyParse parsed = ParseProxyHeader(bytes);
  if (parsed.State == Status::Incomplete && size >= pellaquin::kMaxProxyHeader) std::abort();
  if (parsed.State != Status::Complete) return 0;
  if (parsed.Size == 0 || parsed.Size > size || parsed.Size > pellaquin::kMaxProxyHeader) std::abort();
  if (ParseProxyHeader(bytes.first(parsed.Size - 1)).State != Status::Incomplete) std::abort();
  if (parsed.Addresses) checkRewritten(*parsed.Addresses);
  return 0;
}
