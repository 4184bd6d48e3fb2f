#include "tunnel/connection/relay.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "tunnel/engine/copy_pools.h"
#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/relay_platform.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {
namespace {

// Each direction of a relay is one task whose only coroutine frame is its
// copy loop, which waits on the sockets directly: an idle connection holds
// two such frames, no buffer and no pipe.

// How a copy in one direction ended.
enum class CopyEnd {
  SourceEnded,        // the source finished sending
  SourceFailed,       // the source's connection broke (or was closed under the copy)
  DestinationFailed,  // the destination would not take the bytes
};

// The reason a direction's end gives the connection.
CloseReason reasonFor(CopyEnd end, bool fromClient) {
  switch (end) {
    case CopyEnd::SourceEnded: return fromClient ? CloseReason::ClientClosed : CloseReason::BackendClosed;
    case CopyEnd::SourceFailed: return fromClient ? CloseReason::ClientReset : CloseReason::BackendReset;
    case CopyEnd::DestinationFailed: break;
  }
  return fromClient ? CloseReason::BackendReset : CloseReason::ClientReset;
}

// One direction of a relay: what it copies from and to, and its count.
struct Direction {
  Direction(Connection& connection, bool fromClient)
      : connection(connection),
        fromClient(fromClient),
        from(fromClient ? connection.Client() : *connection.Backend()),
        to(fromClient ? *connection.Backend() : connection.Client()),
        moved(fromClient ? connection.Record().FromClient : connection.Record().ToClient) {}

  // The first direction to end closes both connections, which ends the
  // other's pending wait at once; a direction ended that way adds no
  // reason of its own, since the connection has one already.
  void End(CopyEnd end) const {
    connection.End(reasonFor(end, fromClient));
  }

  Connection& connection;
  bool fromClient;
  Stream& from;
  Stream& to;
  std::uint64_t& moved;
};

// Reads and writes through a pooled buffer until the source ends or fails.
// The buffer is held only while bytes are moving. A read comes only after
// a wait, unless the source is known to have bytes (the TLS library holds
// some, or its readiness is watched and no read has emptied it since).
asio::awaitable<void> bufferDirection(std::shared_ptr<Connection> connection, bool fromClient) {
  const Direction way(*connection, fromClient);
  for (;;) {
    if (!way.from.HasBufferedInput() && !way.from.Ready(Want::Read)) {
      auto [ec] = co_await way.from.AsyncWait(Want::Read, kNoThrow);
      if (ec) co_return way.End(CopyEnd::SourceFailed);
    }
    BufferLease buffer;
    for (bool drained = false; !drained;) {
      const Stream::ReadResult read = way.from.TryRead(buffer.data(), kCopyBufferSize);
      switch (read.status) {
        case Stream::ReadStatus::End:
          co_return way.End(CopyEnd::SourceEnded);
        case Stream::ReadStatus::Failed:
          co_return way.End(CopyEnd::SourceFailed);
        case Stream::ReadStatus::WouldBlock:
          drained = true;
          break;
        case Stream::ReadStatus::WantWrite: {
          auto [ec] = co_await way.from.AsyncWait(Want::Write, kNoThrow);
          if (ec) co_return way.End(CopyEnd::SourceFailed);
          break;
        }
        case Stream::ReadStatus::Data: {
          way.moved += read.size;
          const bool written = co_await way.to.WriteAll(buffer.data(), read.size);
          if (!written) co_return way.End(CopyEnd::DestinationFailed);
          drained = !read.more;
          break;
        }
      }
    }
  }
}

#ifdef PELLAQUIN_LINUX_RELAY

// Moves the bytes in the pipe to the destination; false when that fails.
asio::awaitable<bool> drainPipe(PipeLease& pipe, Stream& to) {
  while (pipe.pending > 0) {
    const ssize_t n = ::splice(pipe.ReadEnd(), nullptr, to.Socket().native_handle(), nullptr, pipe.pending,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe.pending -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      to.Blocked(Want::Write);
      auto [ec] = co_await to.AsyncWait(Want::Write, kNoThrow);
      if (ec) co_return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Zero-copy relay through a kernel pipe; through a buffer instead when the
// kernel cannot splice these sockets (found before any byte has moved).
asio::awaitable<void> pipeDirection(std::shared_ptr<Connection> connection, bool fromClient) {
  const Direction way(*connection, fromClient);
  const int from = way.from.Socket().native_handle();
  for (;;) {
    if (!way.from.Ready(Want::Read)) {
      auto [ec] = co_await way.from.AsyncWait(Want::Read, kNoThrow);
      if (ec) co_return way.End(CopyEnd::SourceFailed);
    }
    PipeLease pipe;
    if (!pipe && way.moved == 0) co_return co_await bufferDirection(std::move(connection), fromClient);
    if (!pipe) co_return way.End(CopyEnd::SourceFailed);
    // Until the source is empty: a short splice may only mean the pipe was full.
    for (;;) {
      const ssize_t n = ::splice(from, nullptr, pipe.WriteEnd(), nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return way.End(CopyEnd::SourceEnded);
      if (n < 0) {
        if (errno == EAGAIN) {
          way.from.Blocked(Want::Read);
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EINVAL && way.moved == 0) co_return co_await bufferDirection(std::move(connection), fromClient);
        co_return way.End(CopyEnd::SourceFailed);
      }
      way.moved += static_cast<std::uint64_t>(n);
      pipe.pending = static_cast<std::size_t>(n);
      const bool drained = co_await drainPipe(pipe, way.to);
      if (!drained) co_return way.End(CopyEnd::DestinationFailed);
    }
  }
}
#endif

// The copy loop of one direction, spawned as its own task (not awaited
// from another frame).
asio::awaitable<void> direction(std::shared_ptr<Connection> connection, bool fromClient) {
#ifdef PELLAQUIN_LINUX_RELAY
  if (!connection->Client().IsTls() && !connection->Backend()->IsTls()) {
    return pipeDirection(std::move(connection), fromClient);
  }
#endif
  return bufferDirection(std::move(connection), fromClient);
}

}  // namespace

void pipeAndClose(std::shared_ptr<Connection> connection) {
  connection->StartIdleWatch();
  const auto executor = connection->Client().Socket().get_executor();
  asio::co_spawn(executor, direction(connection, false), ReportEscaped);
  asio::co_spawn(executor, direction(std::move(connection), true), ReportEscaped);
}

}  // namespace pellaquin
