#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/error.h"
#include "tls/tls_session.h"
#include "tunnel/engine/readiness.h"
#include "tunnel/engine/stream_socket.h"

namespace pellaquin {

// One relayed connection: a TCP or Unix-domain socket, plain or with a TLS session on it.
// The session says what it needs; the stream keeps the socket, its
// readiness and the waits: when TLS wants to read or write, the stream
// waits for the socket to be ready and tries again. A stream lives on one
// io_context.
class Stream {
 public:
  explicit Stream(StreamSocket socket);
  // TLS on the socket; Handshake() must complete before reads and writes.
  Stream(StreamSocket socket, TlsSession tls);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  // Puts TLS on a stream that has not carried any data yet: a listener
  // shared by name knows which tunnel's TLS answers only once it has seen
  // the client's hello.
  void UseTls(TlsSession tls);

  bool IsTls() const { return tls_.has_value(); }
  StreamSocket& Socket() { return socket_; }

  // From now on the socket's readiness is kept (see SocketWatch): for the
  // handshake and the relay, whose waits are many and short. Without it,
  // Ready is false. Once is enough; later calls change nothing.
  void WatchReadiness();
  // Known ready for this without asking the kernel.
  bool Ready(Want want) const { return watch_.Ready(want); }
  // A splice or write on the socket found nothing to do (EAGAIN).
  void Blocked(Want want) { watch_.Blocked(want); }
  // Completes when the socket is ready for `want`: through the watch when
  // there is one and nobody else waits on it for the same, else through Asio.
  template <typename Token>
  auto AsyncWait(Want want, Token&& token) {
    if (watch_.CanWait(want)) return watch_.AsyncWait(want, std::forward<Token>(token));
    return socket_.async_wait(want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                              std::forward<Token>(token));
  }

  // Completes the TLS handshake; the failure, if any. Closing the stream
  // meanwhile ends it at once, as a failure.
  asio::awaitable<std::optional<TlsFailure>> Handshake();

  // What the completed handshake settled.
  TlsFacts Facts() const { return tls_->Facts(); }
  CertificateFacts Certificates() const { return tls_->Certificates(); }

  // Bytes the TLS library has already taken from the socket (read ahead
  // with the handshake, or a second record in one read): they never make
  // the socket readable again, so read before waiting.
  bool HasBufferedInput() const { return tls_ && tls_->HasBufferedInput(); }

  // End: the peer finished sending; Failed: the connection broke (a reset,
  // or TLS data that does not decode).
  enum class ReadStatus { Data, WouldBlock, WantWrite, End, Failed };
  struct ReadResult {
    ReadStatus status;
    std::size_t size = 0;
    bool more = false;  // with Data: more may be there at once; else wait first
  };
  // Reads what is there without waiting, at most `size` bytes. WantWrite:
  // TLS must send something first; wait for the socket to take it and retry.
  ReadResult TryRead(char* data, std::size_t size);

  // Writes all of it; false on failure.
  asio::awaitable<bool> WriteAll(const char* data, std::size_t size);

  // Closes the connection (with a TLS closure alert when that can go out at
  // once); pending reads and writes end at once.
  void Close();

 private:
  // Waits until the socket is ready for what the last TLS call wanted;
  // false when that call failed for good or the wait was cancelled.
  asio::awaitable<bool> waitForTls(TlsSession::Status status);

  // The TLS session's reads of the socket report to the watch.
  void hookWatch();

  StreamSocket socket_;
  std::optional<TlsSession> tls_;  // none on a plain stream, and once closed
  SocketWatch watch_;
};

}  // namespace pellaquin
