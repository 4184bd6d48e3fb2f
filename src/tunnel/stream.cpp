#include "tunnel/stream.h"

#include <openssl/err.h>

#include <asio/write.hpp>
#include <utility>

#include "tls/peer_verify.h"
#include "tunnel/no_throw.h"

namespace pellaquin {

using asio::ip::tcp;

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) {}

Stream::Stream(tcp::socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
  SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      handshake_(other.handshake_),
      readBlocked_(other.readBlocked_) {}

Stream::~Stream() { Close(); }

void Stream::Close() {
  if (handshakeDone_) handshakeDone_->cancel();  // a read or write waiting for the handshake ends too
  if (ssl_) {
    // One attempt at the closure alert; a peer that cannot take it now gets none.
    if (handshake_ == HandshakeState::Done) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<bool> Stream::waitForTls(int result) {
  const int reason = SSL_get_error(ssl_, result);
  tcp::socket::wait_type what;
  if (reason == SSL_ERROR_WANT_READ) {
    what = tcp::socket::wait_read;
  } else if (reason == SSL_ERROR_WANT_WRITE) {
    what = tcp::socket::wait_write;
  } else {
    ERR_clear_error();
    co_return false;
  }
  auto [ec] = co_await socket_.async_wait(what, kNoThrow);
  co_return !ec;
}

asio::awaitable<Error> Stream::driveHandshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) co_return Error();
    const int reason = SSL_get_error(ssl_, result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      co_return Error(HandshakeFailure(ssl_, reason));
    }
    const bool ready = co_await waitForTls(result);
    if (!ready) co_return Error("tls: handshake: operation canceled");
  }
}

asio::awaitable<Error> Stream::Handshake() {
  if (handshake_ == HandshakeState::Done) co_return Error();
  if (handshake_ == HandshakeState::Failed) co_return Error("tls: handshake failed");
  if (handshake_ == HandshakeState::Running) {
    if (!handshakeDone_) handshakeDone_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await handshakeDone_->async_wait(kNoThrow);  // ends when the handshake does
    co_return handshake_ == HandshakeState::Done ? Error() : Error("tls: handshake failed");
  }
  handshake_ = HandshakeState::Running;
  Error err = co_await driveHandshake();
  handshake_ = err ? HandshakeState::Failed : HandshakeState::Done;
  if (handshakeDone_) handshakeDone_->cancel();
  co_return err;
}

bool Stream::HasBufferedInput() const { return ssl_ && !readBlocked_ && SSL_has_pending(ssl_) == 1; }

Stream::ReadResult Stream::TryRead(char* data, std::size_t size) {
  if (!ssl_) {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block) return {ReadStatus::WouldBlock};
    if (ec) return {ReadStatus::End};  // end of stream included
    // A short read emptied the socket: wait rather than try again for nothing.
    return {ReadStatus::Data, n, n == size};
  }
  // Records the library already holds are gathered into one result, so a
  // bulk transfer is written on in large pieces.
  std::size_t total = 0;
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, data + total, size - total, &n);
    readBlocked_ = false;
    if (result == 1) {
      total += n;
      const bool more = SSL_has_pending(ssl_) == 1;
      if (total == size || !more) return {ReadStatus::Data, total, more};
      continue;
    }
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ) readBlocked_ = true;  // what the library holds is an incomplete record
    if (total > 0) return {ReadStatus::Data, total, false};  // the failure shows again on the next read
    switch (reason) {
      case SSL_ERROR_WANT_READ: return {ReadStatus::WouldBlock};
      case SSL_ERROR_WANT_WRITE: return {ReadStatus::WantWrite};
      default:
        ERR_clear_error();
        return {ReadStatus::End};
    }
  }
}

asio::awaitable<bool> Stream::WriteAll(const char* data, std::size_t size) {
  if (!ssl_) {
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(data, size), kNoThrow);
    co_return !ec;
  }
  const Error handshakeError = co_await Handshake();
  if (handshakeError) co_return false;
  while (size > 0) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_, data, size, &n);
    if (result == 1) {
      data += n;
      size -= n;
      continue;
    }
    const bool ready = co_await waitForTls(result);
    if (!ready) co_return false;
  }
  co_return true;
}

}  // namespace pellaquin
