/*
 * Runs the handshake, reads and writes of one connection, with tls_ choosing between the plain and
 * the TLS path on each call. A TLS call reports what it needs, waitForTls turns that into a wait
 * on the socket, and the calling loop then tries again. Attempts that run the socket dry are told
 * to watch_, so that the readiness it keeps does not go stale.
 */
#include "tunnel/engine/stream.h"

#include <asio/write.hpp>
#include <utility>

#include "tunnel/engine/no_throw.h"

namespace pellaquin {

Stream::Stream(StreamSocket socket) : socket_(std::move(socket)) {}

Stream::Stream(StreamSocket socket, TlsSession tls) : socket_(std::move(socket)) { UseTls(std::move(tls)); }

void Stream::UseTls(TlsSession tls) {
  tls_.emplace(std::move(tls));
  tls_->Attach(static_cast<int>(socket_.native_handle()));
  hookWatch();
}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)), tls_(std::move(other.tls_)), watch_(std::move(other.watch_)) {
  // Moving from an optional leaves it engaged. Without the reset, the destructor of other would
  // run Close and call Shutdown on a moved-from session.
  other.tls_.reset();
  hookWatch();
}

Stream::~Stream() { Close(); }

void Stream::WatchReadiness() {
  if (watch_.Start(socket_)) hookWatch();
}

// The callback holds the address of this object's watch_, so a move must register it again. It
// needs both a session and an active watch, and either may come first, hence the calls from UseTls
// and WatchReadiness.
void Stream::hookWatch() {
  if (!tls_ || !watch_.Active()) return;
  tls_->ReportShortReads({[](void* watch) { static_cast<SocketWatch*>(watch)->Emptied(); }, &watch_});
}

void Stream::Close() {
  watch_.Stop();
  if (tls_) {
    // The closing alert goes out through the descriptor, so the session shuts down before the
    // socket closes.
    tls_->Shutdown();
    tls_.reset();
  }
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<bool> Stream::waitForTls(TlsSession::Status status) {
  if (status != TlsSession::Status::WantRead && status != TlsSession::Status::WantWrite) co_return false;
  const Want want = status == TlsSession::Status::WantRead ? Want::Read : Want::Write;
  watch_.Blocked(want);
  auto [ec] = co_await AsyncWait(want, kNoThrow);
  // Close may have run during the wait and emptied tls_, which the callers are about to use again.
  co_return !ec && tls_;
}

asio::awaitable<std::optional<TlsFailure>> Stream::Handshake() {
  for (;;) {
    TlsSession::HandshakeStep step = tls_->Handshake();
    if (step.status == TlsSession::Status::Done) co_return std::nullopt;
    if (step.failure) co_return std::move(step.failure);
    // A status that is neither WantRead nor WantWrite ends here too, with the same error as a
    // cancelled wait.
    if (!co_await waitForTls(step.status)) co_return TlsFailure{Error("tls: handshake: operation canceled")};
  }
}

Stream::ReadResult Stream::TryRead(char* data, std::size_t size) {
  if (!tls_) {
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
    // Only a full buffer hints at more: with a size of 16384, a read of 16384 sets more, while one
    // of 900 clears it.
    return {ReadStatus::Data, n, n == size};
  }
  const TlsSession::ReadResult read = tls_->Read(data, size);
  // Looked at whatever the status, so a read that returned data can also mark the socket as
  // emptied.
  if (read.drained) watch_.Blocked(Want::Read);
  switch (read.status) {
    case TlsSession::Status::Done: return {ReadStatus::Data, read.size, read.more};
    case TlsSession::Status::WantRead: return {ReadStatus::WouldBlock};
    case TlsSession::Status::WantWrite:
      watch_.Blocked(Want::Write);
      return {ReadStatus::WantWrite};
    case TlsSession::Status::End: return {ReadStatus::End};
    case TlsSession::Status::Failed: break;
  }
  return {ReadStatus::Failed};
}

asio::awaitable<bool> Stream::WriteAll(const char* data, std::size_t size) {
  if (!tls_) {
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(data, size), kNoThrow);
    co_return !ec;
  }
  // The session may take only a part: if it takes 4000 of 10000 bytes, data moves on by 4000 and
  // 6000 remain. After a wait, the same range is offered again.
  while (size > 0) {
    std::size_t n = 0;
    const TlsSession::Status status = tls_->Write(data, size, n);
    if (status == TlsSession::Status::Done) {
      data += n;
      size -= n;
    } else if (!co_await waitForTls(status)) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace pellaquin
