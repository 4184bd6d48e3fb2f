#include "tunnel/stream.h"

#include <openssl/err.h>

#include <asio/write.hpp>
#include <utility>

#include "tunnel/no_throw.h"

namespace pellaquin {

using asio::ip::tcp;

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) {}

Stream::Stream(tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)) { UseTls(std::move(ssl)); }

void Stream::UseTls(SslPtr ssl) {
  ssl_ = std::move(ssl);
  SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
  hookWatch();
}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::move(other.ssl_)),
      watch_(std::move(other.watch_)),
      handshakeDone_(other.handshakeDone_),
      readBlocked_(other.readBlocked_) {
  hookWatch();
}

Stream::~Stream() { Close(); }

void Stream::WatchReadiness() {
  if (watch_.Start(socket_)) hookWatch();
}

namespace {

// Called by the socket's BIO after each of its operations. A TLS read asks
// for more than a record (read-ahead is on), so one that returns less has
// drained the socket: the relay then waits instead of reading again only
// to be told the socket is empty.
long reportToWatch(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
                   std::size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed && *processed < asked) {
    reinterpret_cast<SocketWatch*>(BIO_get_callback_arg(bio))->Emptied();
  }
  return result;
}

}  // namespace

void Stream::hookWatch() {
  if (!ssl_ || !watch_.Active()) return;
  BIO* bio = SSL_get_rbio(ssl_.get());
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(&watch_));
  BIO_set_callback_ex(bio, reportToWatch);
}

void Stream::Close() {
  watch_.Stop();
  if (ssl_) {
    // One attempt at the closure alert; a peer that cannot take it now gets none.
    if (handshakeDone_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    ERR_clear_error();
  }
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<bool> Stream::waitForTls(int result) {
  const int reason = SSL_get_error(ssl_.get(), result);
  Want want;
  if (reason == SSL_ERROR_WANT_READ) {
    want = Want::Read;
  } else if (reason == SSL_ERROR_WANT_WRITE) {
    want = Want::Write;
  } else {
    ERR_clear_error();
    co_return false;
  }
  watch_.Blocked(want);
  auto [ec] = co_await AsyncWait(want, kNoThrow);
  co_return !ec && ssl_;
}

asio::awaitable<std::optional<TlsFailure>> Stream::Handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) {
      handshakeDone_ = true;
      co_return std::nullopt;
    }
    const int reason = SSL_get_error(ssl_.get(), result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      co_return HandshakeFailure(ssl_.get(), reason);
    }
    const bool ready = co_await waitForTls(result);
    if (!ready) co_return TlsFailure{Error("tls: handshake: operation canceled")};
  }
}

bool Stream::HasBufferedInput() const { return ssl_ && !readBlocked_ && SSL_has_pending(ssl_.get()) == 1; }

namespace {

// A peer that closes without the closure alert has still finished sending:
// clients do that all the time.
bool isEndOfStream(int reason) {
  if (reason == SSL_ERROR_ZERO_RETURN) return true;
  const unsigned long error = ERR_peek_error();
  return reason == SSL_ERROR_SSL && ERR_GET_LIB(error) == ERR_LIB_SSL &&
         ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

Stream::ReadResult Stream::TryRead(char* data, std::size_t size) {
  if (!ssl_) {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block) {
      watch_.Blocked(Want::Read);
      return {ReadStatus::WouldBlock};
    }
    if (ec == asio::error::eof) return {ReadStatus::End};
    if (ec) return {ReadStatus::Failed};
    // A short read emptied the socket: wait rather than try again for nothing.
    if (n < size) watch_.Emptied();
    return {ReadStatus::Data, n, n == size};
  }
  // Records the library already holds are gathered into one result, so a
  // bulk transfer is written on in large pieces.
  std::size_t total = 0;
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), data + total, size - total, &n);
    readBlocked_ = false;
    if (result == 1) {
      total += n;
      const bool more = SSL_has_pending(ssl_.get()) == 1;
      if (total == size || !more) return {ReadStatus::Data, total, more};
      continue;
    }
    const int reason = SSL_get_error(ssl_.get(), result);
    if (reason == SSL_ERROR_WANT_READ) {
      readBlocked_ = true;  // what the library holds is an incomplete record
      watch_.Blocked(Want::Read);
    }
    if (total > 0) return {ReadStatus::Data, total, false};  // the failure shows again on the next read
    switch (reason) {
      case SSL_ERROR_WANT_READ: return {ReadStatus::WouldBlock};
      case SSL_ERROR_WANT_WRITE:
        watch_.Blocked(Want::Write);
        return {ReadStatus::WantWrite};
      default: {
        const bool end = isEndOfStream(reason);
        ERR_clear_error();
        return {end ? ReadStatus::End : ReadStatus::Failed};
      }
    }
  }
}

asio::awaitable<bool> Stream::WriteAll(const char* data, std::size_t size) {
  if (!ssl_) {
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(data, size), kNoThrow);
    co_return !ec;
  }
  while (size > 0) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_.get(), data, size, &n);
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
