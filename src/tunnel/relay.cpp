#include "tunnel/relay.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "tunnel/copy_pools.h"
#include "tunnel/task_report.h"
#include "tunnel/no_throw.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

asio::awaitable<bool> waitFor(tcp::socket& socket, tcp::socket::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kNoThrow);
  co_return !ec;
}

// Reads and writes through a pooled buffer until the source ends or fails.
// The buffer is held only while bytes are moving.
asio::awaitable<void> bufferCopy(Stream& from, Stream& to) {
  for (;;) {
    const bool readable = co_await from.WaitReadable();
    if (!readable) co_return;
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
      const bool writable = co_await waitFor(to, tcp::socket::wait_write);
      if (!writable) co_return false;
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
    const bool readable = co_await waitFor(from, tcp::socket::wait_read);
    if (!readable) co_return SpliceEnd::Done;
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

asio::awaitable<void> copy(Stream& from, Stream& to) {
#ifdef __linux__
  if (!from.IsTls() && !to.IsTls()) {
    const SpliceEnd end = co_await spliceCopy(from.Socket(), to.Socket());
    if (end == SpliceEnd::Done) co_return;
  }
#endif
  co_await bufferCopy(from, to);
}

struct Connections {
  Connections(Stream c, Stream b) : client(std::move(c)), backend(std::move(b)) {}
  Stream client;
  Stream backend;
};

// One direction of a relay. The first to end closes both connections, which
// ends the other's pending wait at once.
asio::awaitable<void> direction(std::shared_ptr<Connections> connections, Stream Connections::*from,
                                Stream Connections::*to) {
  co_await copy((*connections).*from, (*connections).*to);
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
