#include "tunnel/relay.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "tunnel/copy_pools.h"
#include "tunnel/memory_return.h"
#include "tunnel/task_report.h"
#include "tunnel/no_throw.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

// An idle relay direction is suspended in one of the two copy loops below,
// which wait on their sockets directly: no frame of a helper coroutine stays
// alive between bursts.

// How a copy in one direction ended.
enum class CopyEnd {
  SourceEnded,        // the source finished sending
  SourceFailed,       // the source's connection broke (or was closed under the copy)
  DestinationFailed,  // the destination would not take the bytes
};

// Reads and writes through a pooled buffer until the source ends or fails,
// counting the bytes taken from the source. The buffer is held only while
// bytes are moving.
asio::awaitable<CopyEnd> bufferCopy(Stream& from, Stream& to, std::uint64_t& moved) {
  for (;;) {
    if (!from.HasBufferedInput()) {
      auto [ec] = co_await from.Socket().async_wait(tcp::socket::wait_read, kNoThrow);
      if (ec) co_return CopyEnd::SourceFailed;
    }
    BufferLease buffer;
    for (bool drained = false; !drained;) {
      const Stream::ReadResult read = from.TryRead(buffer.data(), kCopyBufferSize);
      switch (read.status) {
        case Stream::ReadStatus::End:
          co_return CopyEnd::SourceEnded;
        case Stream::ReadStatus::Failed:
          co_return CopyEnd::SourceFailed;
        case Stream::ReadStatus::WouldBlock:
          drained = true;
          break;
        case Stream::ReadStatus::WantWrite: {
          auto [ec] = co_await from.Socket().async_wait(tcp::socket::wait_write, kNoThrow);
          if (ec) co_return CopyEnd::SourceFailed;
          break;
        }
        case Stream::ReadStatus::Data: {
          moved += read.size;
          const bool written = co_await to.WriteAll(buffer.data(), read.size);
          if (!written) co_return CopyEnd::DestinationFailed;
          drained = !read.more;
          break;
        }
      }
    }
  }
}

#ifdef __linux__

// Moves the bytes in the pipe to the destination; false when that fails.
asio::awaitable<bool> drainPipe(PipeLease& pipe, tcp::socket& to) {
  while (pipe.pending > 0) {
    const ssize_t n = ::splice(pipe.ReadEnd(), nullptr, to.native_handle(), nullptr, pipe.pending,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe.pending -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
      if (ec) co_return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Zero-copy relay through a kernel pipe, counting the bytes taken from the
// source. Nothing, before any byte has moved, when the kernel cannot splice
// these sockets.
asio::awaitable<std::optional<CopyEnd>> spliceCopy(tcp::socket& from, tcp::socket& to, std::uint64_t& moved) {
  for (;;) {
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return CopyEnd::SourceFailed;
    PipeLease pipe;
    if (!pipe) {
      if (moved == 0) co_return std::nullopt;
      co_return CopyEnd::SourceFailed;
    }
    for (;;) {
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, kPipeSize,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return CopyEnd::SourceEnded;
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        if (errno == EINVAL && moved == 0) co_return std::nullopt;
        co_return CopyEnd::SourceFailed;
      }
      moved += static_cast<std::uint64_t>(n);
      pipe.pending = static_cast<std::size_t>(n);
      const bool drained = co_await drainPipe(pipe, to);
      if (!drained) co_return CopyEnd::DestinationFailed;
    }
  }
}
#endif

// The reason a direction's end gives the connection.
CloseReason reasonFor(CopyEnd end, bool fromClient) {
  switch (end) {
    case CopyEnd::SourceEnded: return fromClient ? CloseReason::ClientClosed : CloseReason::BackendClosed;
    case CopyEnd::SourceFailed: return fromClient ? CloseReason::ClientReset : CloseReason::BackendReset;
    case CopyEnd::DestinationFailed: break;
  }
  return fromClient ? CloseReason::BackendReset : CloseReason::ClientReset;
}

asio::awaitable<CopyEnd> copy(Stream& from, Stream& to, std::uint64_t& moved) {
#ifdef __linux__
  if (!from.IsTls() && !to.IsTls()) {
    if (const auto end = co_await spliceCopy(from.Socket(), to.Socket(), moved)) co_return *end;
  }
#endif
  co_return co_await bufferCopy(from, to, moved);
}

// One direction of a relay. The first to end closes both connections, which
// ends the other's pending wait at once; a direction ended that way adds no
// reason of its own, since the connection has one already.
asio::awaitable<void> direction(std::shared_ptr<Connection> connection, bool fromClient) {
  Stream& client = connection->Client();
  Stream& backend = *connection->Backend();
  ConnectionRecord& record = connection->Record();
  const CopyEnd end = fromClient ? co_await copy(client, backend, record.FromClient)
                                 : co_await copy(backend, client, record.ToClient);
  if (!record.Reason) NoteConnectionActivity();  // once per relay: the first direction to end
  connection->End(reasonFor(end, fromClient));
}

}  // namespace

void pipeAndClose(std::shared_ptr<Connection> connection) {
  connection->StartIdleWatch();
  const auto executor = connection->Client().Socket().get_executor();
  asio::co_spawn(executor, direction(connection, false), ReportEscaped);
  asio::co_spawn(executor, direction(std::move(connection), true), ReportEscaped);
}

}  // namespace pellaquin
