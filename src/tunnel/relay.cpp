#include "tunnel/relay.h"

#include <fcntl.h>

#include "tunnel/no_throw.h"
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "tunnel/copy_pools.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;

asio::awaitable<bool> waitFor(tcp::socket& socket, tcp::socket::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kNoThrow);
  co_return !ec;
}

// Reads and writes through a pooled buffer until the source ends or fails.
asio::awaitable<void> bufferCopy(tcp::socket& from, tcp::socket& to) {
  for (;;) {
    const bool readable = co_await waitFor(from, tcp::socket::wait_read);
    if (!readable) co_return;
    BufferLease buffer;
    for (;;) {
      std::error_code ec;
      const std::size_t n = from.read_some(asio::buffer(buffer.data(), kCopyBufferSize), ec);
      if (ec == asio::error::would_block) break;
      if (ec) co_return;  // end of stream included
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      if (writeError) co_return;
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
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, 1 << 16,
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

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
#ifdef __linux__
  const SpliceEnd end = co_await spliceCopy(from, to);
  if (end == SpliceEnd::Done) co_return;
#endif
  co_await bufferCopy(from, to);
}

}  // namespace

asio::awaitable<void> pipeAndClose(tcp::socket client, tcp::socket backend) {
  using namespace asio::experimental::awaitable_operators;
  // The first direction to end cancels the other.
  co_await (copy(backend, client) || copy(client, backend));
  std::error_code ignored;
  backend.close(ignored);
  client.close(ignored);
}

}  // namespace pellaquin
