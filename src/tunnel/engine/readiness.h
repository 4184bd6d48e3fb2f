#pragma once

#include <asio/async_result.hpp>
#include "tunnel/engine/stream_socket.h"
#include <cstdint>
#include <functional>
#include <system_error>

namespace pellaquin {

enum class Want : std::uint8_t { Read, Write };

class Readiness;

// What a relayed socket was last seen ready for, kept by an epoll instance
// of the socket's io_context (one per thread) where the socket is registered
// once, edge-triggered, for its whole relay. Asio's own reactor re-arms a
// descriptor with a system call on every wait; a relay that waits once per
// request pays that twice per request, which this avoids: the next wait on
// a socket still known to be ready costs nothing, and one on a socket that
// is not ready costs no call until the edge comes.
//
// The caller reports what its reads and writes found (Blocked, Emptied),
// since an edge comes only once. Where there is no such instance (the
// portable build) nothing is watched: Ready is false and CanWait false, so
// callers wait through Asio before every read.
class SocketWatch {
 public:
  using Waiter = std::move_only_function<void(std::error_code)>;

  SocketWatch() = default;
  SocketWatch(SocketWatch&& other) noexcept;
  SocketWatch& operator=(SocketWatch&&) = delete;
  ~SocketWatch() { Stop(); }

  // Registers the socket; false where it cannot be watched. A watch already
  // started stays as it is: a socket is registered once for its life.
  bool Start(StreamSocket& socket);
  // Ends the watch just before the socket closes (the close takes the
  // socket out of the epoll instance); a pending wait ends with
  // operation_aborted (posted, never run from inside Stop).
  void Stop();
  bool Active() const { return table_ != nullptr; }

  // Known ready for this, without a system call.
  bool Ready(Want want) const;
  // A read or write found nothing to do (EAGAIN): not ready until the next edge.
  void Blocked(Want want);
  // A read returned less than it asked for: the socket is drained, unless
  // the peer has closed (then a read returns the end at once, and no edge
  // would come).
  void Emptied();

  // Whether AsyncWait may be used: watched, and nobody waiting for the same.
  bool CanWait(Want want) const;
  // Completes when the socket is ready for `want` (at once when it is known
  // to be); one waiter per direction.
  template <typename Token>
  auto AsyncWait(Want want, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, want](auto handler) {
          addWaiter(want, [handler = std::move(handler)](std::error_code ec) mutable { std::move(handler)(ec); });
        },
        token);
  }

 private:
  void addWaiter(Want want, Waiter waiter);

  Readiness* table_ = nullptr;
  std::uint64_t key_ = 0;  // the socket's entry in the table: slot and generation
};

}  // namespace pellaquin
