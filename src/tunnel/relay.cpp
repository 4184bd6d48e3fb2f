#include "tunnel/relay.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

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

// Reads and writes through a pooled buffer until the source ends or fails.
// The buffer is held only while bytes are moving.
asio::awaitable<void> bufferCopy(Stream& from, Stream& to) {
  for (;;) {
    if (from.NeedsHandshake()) {
      const Error failed = co_await from.Handshake();
      if (failed) co_return;
    }
    if (!from.HasBufferedInput()) {
      auto [ec] = co_await from.Socket().async_wait(tcp::socket::wait_read, kNoThrow);
      if (ec) co_return;
    }
    BufferLease buffer;
    for (bool drained = false; !drained;) {
      const Stream::ReadResult read = from.TryRead(buffer.data(), kCopyBufferSize);
      switch (read.status) {
        case Stream::ReadStatus::End:
          co_return;
        case Stream::ReadStatus::WouldBlock:
          drained = true;
          break;
        case Stream::ReadStatus::WantWrite: {
          auto [ec] = co_await from.Socket().async_wait(tcp::socket::wait_write, kNoThrow);
          if (ec) co_return;
          break;
        }
        case Stream::ReadStatus::Data: {
          const bool written = co_await to.WriteAll(buffer.data(), read.size);
          if (!written) co_return;
          drained = !read.more;
          break;
        }
      }
    }
  }
}

#ifdef __linux__
enum class SpliceEnd { Done, Unsupported };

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

// Zero-copy relay through a kernel pipe. Reports Unsupported, before any
// byte has moved, when the kernel cannot splice these sockets.
asio::awaitable<SpliceEnd> spliceCopy(tcp::socket& from, tcp::socket& to) {
  bool moved = false;
  for (;;) {
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return SpliceEnd::Done;
    PipeLease pipe;
    if (!pipe) co_return moved ? SpliceEnd::Done : SpliceEnd::Unsupported;
    for (;;) {
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, kPipeSize,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return SpliceEnd::Done;  // end of stream
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        if (errno == EINVAL && !moved) co_return SpliceEnd::Unsupported;
        co_return SpliceEnd::Done;
      }
      moved = true;
      pipe.pending = static_cast<std::size_t>(n);
      const bool drained = co_await drainPipe(pipe, to);
      if (!drained) co_return SpliceEnd::Done;
    }
  }
}
#endif

struct Connections {
  Connections(Stream c, Stream b) : client(std::move(c)), backend(std::move(b)) {}
  Stream client;
  Stream backend;
};

// One direction of a relay. The first to end closes both connections, which
// ends the other's pending wait at once.
asio::awaitable<void> direction(std::shared_ptr<Connections> connections, Stream Connections::*fromMember,
                                Stream Connections::*toMember) {
  Stream& from = (*connections).*fromMember;
  Stream& to = (*connections).*toMember;
  bool copied = false;
#ifdef __linux__
  if (!from.IsTls() && !to.IsTls()) {
    const SpliceEnd end = co_await spliceCopy(from.Socket(), to.Socket());
    copied = end == SpliceEnd::Done;
  }
#endif
  if (!copied) co_await bufferCopy(from, to);
  if (from.Socket().is_open()) NoteConnectionActivity();  // once per relay: the first direction to end
  connections->backend.Close();
  connections->client.Close();
}

}  // namespace

void pipeAndClose(Stream client, Stream backend) {
  auto connections = std::make_shared<Connections>(std::move(client), std::move(backend));
  const auto executor = connections->client.Socket().get_executor();
  asio::co_spawn(executor, direction(connections, &Connections::backend, &Connections::client), ReportEscaped);
  asio::co_spawn(executor, direction(connections, &Connections::client, &Connections::backend), ReportEscaped);
}

}  // namespace pellaquin
