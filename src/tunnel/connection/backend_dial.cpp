/*
 * Dials the single backend directly, or walks the pool: pick, lease, dial, report the result,
 * until a stream opens or the attempts end.
 */
#include "tunnel/connection/backend_dial.h"

#include <vector>

namespace pellaquin {

asio::awaitable<BackendDial> DialForClient(const TunnelSettings& settings, const ConnectionRecord& record) {
  const ConnectKeys& connect = settings.Keys.Connect;
  if (!settings.Pool) {
    // Awaited apart from the braces: GCC destroys a temporary awaited inside an initializer list twice.
    auto stream = co_await Dial(connect.Backends.front(), connect.Timeout, settings.Client.get());
    co_return BackendDial{std::move(stream), &connect.Backends.front(), {}, 1};
  }
  BackendPool& pool = *settings.Pool;
  std::vector<bool> tried(pool.Size());
  DialFailure last{Error("no backend to dial"), CloseReason::DialFailed};
  std::uint32_t attempts = 0;
  // Retries come on top of the first dial: with 2, up to three backends are dialed.
  while (attempts <= static_cast<std::uint32_t>(connect.Retries) && !(attempts > 0 && record.Reason)) {
    const auto index = pool.Pick(tried);
    if (!index) break;
    ++attempts;
    // Taken before the dial, so that least-connections balancing counts clients still dialing; a
    // failed attempt gives it back as the iteration ends.
    BackendLease lease = pool.Lease(*index);
    auto stream = co_await Dial(pool.Backend(*index), connect.Timeout, settings.Client.get());
    pool.Dialed(*index, stream ? nullptr : &stream.error());
    if (stream) co_return BackendDial{std::move(*stream), &pool.Backend(*index), std::move(lease), attempts};
    last = std::move(stream.error());
  }
  co_return BackendDial{std::unexpected(std::move(last)), nullptr, {}, attempts};
}

}  // namespace pellaquin
