#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <optional>

#include "base/error.h"

namespace pellaquin {

// One relayed connection: a TCP socket, plain or with TLS on it. TLS runs
// straight on the non-blocking socket (no copy through memory buffers):
// when the library wants to read or write, the stream waits for the
// socket to be ready and tries again. A stream lives on one io_context.
class Stream {
 public:
  explicit Stream(asio::ip::tcp::socket socket);
  // TLS on the socket; the handshake runs on the first read or write, or
  // through Handshake().
  Stream(asio::ip::tcp::socket socket, SSL* ssl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  bool IsTls() const { return ssl_ != nullptr; }
  asio::ip::tcp::socket& Socket() { return socket_; }

  // Completes the TLS handshake; a read or write meanwhile waits for it.
  asio::awaitable<Error> Handshake();

  // A TLS stream whose handshake has not completed yet.
  bool NeedsHandshake() const { return ssl_ && handshake_ != HandshakeState::Done; }

  // Bytes the TLS library has already taken from the socket (read ahead
  // with the handshake, or a second record in one read): they never make
  // the socket readable again, so read before waiting.
  bool HasBufferedInput() const;

  enum class ReadStatus { Data, WouldBlock, WantWrite, End };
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
  enum class HandshakeState { NotStarted, Running, Done, Failed };
  asio::awaitable<Error> driveHandshake();
  // Waits until the socket is ready for what the last TLS call wanted;
  // false when that call failed for good or the wait was cancelled.
  asio::awaitable<bool> waitForTls(int result);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  HandshakeState handshake_ = HandshakeState::NotStarted;
  bool readBlocked_ = false;  // the library's last read needed bytes the socket did not have
  std::optional<asio::steady_timer> handshakeDone_;  // signals waiters, made only when there are any
};

}  // namespace pellaquin
