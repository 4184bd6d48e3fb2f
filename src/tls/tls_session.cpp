#include "tls/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pellaquin {
namespace {

using Status = TlsSession::Status;

// Called by the socket's BIO after each of its operations, with the
// session's hook as its argument.
long afterSocketCall(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
                     std::size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed && *processed < asked) {
    const auto* hook = reinterpret_cast<const TlsSession::ShortReadHook*>(BIO_get_callback_arg(bio));
    hook->call(hook->arg);
  }
  return result;
}

// What the library wants after a call that did not complete, the error
// queue cleared once it is no longer needed.
Status statusOf(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return Status::WantRead;
    case SSL_ERROR_WANT_WRITE: return Status::WantWrite;
    default: ERR_clear_error(); return Status::Failed;
  }
}

// A peer that closes without the closure alert has still finished sending:
// clients do that all the time.
bool isEndOfStream(int reason) {
  if (reason == SSL_ERROR_ZERO_RETURN) return true;
  const unsigned long error = ERR_peek_error();
  return reason == SSL_ERROR_SSL && ERR_GET_LIB(error) == ERR_LIB_SSL &&
         ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

void TlsSession::Free::operator()(SSL* ssl) const {
  SSL_free(ssl);
  ERR_clear_error();
}

TlsSession::TlsSession(SSL* owned) : ssl_(owned) {}

TlsSession::TlsSession(TlsSession&& other) noexcept
    : ssl_(std::move(other.ssl_)),
      hook_(other.hook_),
      handshakeDone_(other.handshakeDone_),
      readBlocked_(other.readBlocked_) {
  pointHookHere();
}

TlsSession::~TlsSession() = default;

void TlsSession::Attach(int descriptor) { SSL_set_fd(ssl_.get(), descriptor); }

void TlsSession::ReportShortReads(ShortReadHook hook) {
  hook_ = hook;
  pointHookHere();
}

void TlsSession::pointHookHere() {
  if (!ssl_ || !hook_.call) return;
  BIO* bio = SSL_get_rbio(ssl_.get());
  if (!bio) return;
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(&hook_));
  BIO_set_callback_ex(bio, afterSocketCall);
}

TlsSession::HandshakeStep TlsSession::Handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    handshakeDone_ = true;
    return {Status::Done, std::nullopt};
  }
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ) return {Status::WantRead, std::nullopt};
  if (reason == SSL_ERROR_WANT_WRITE) return {Status::WantWrite, std::nullopt};
  return {Status::Failed, HandshakeFailure(ssl_.get(), reason)};
}

TlsSession::ReadResult TlsSession::Read(char* data, std::size_t size) {
  std::size_t total = 0;
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), data + total, size - total, &n);
    readBlocked_ = false;
    if (result == 1) {
      total += n;
      const bool more = SSL_has_pending(ssl_.get()) == 1;
      if (total == size || !more) return {Status::Done, total, more};
      continue;
    }
    const int reason = SSL_get_error(ssl_.get(), result);
    // What the library holds then is an incomplete record.
    readBlocked_ = reason == SSL_ERROR_WANT_READ;
    if (total > 0) return {Status::Done, total, false, readBlocked_};
    switch (reason) {
      case SSL_ERROR_WANT_READ: return {Status::WantRead, 0, false, true};
      case SSL_ERROR_WANT_WRITE: return {Status::WantWrite};
      default: {
        const bool end = isEndOfStream(reason);
        ERR_clear_error();
        return {end ? Status::End : Status::Failed};
      }
    }
  }
}

TlsSession::Status TlsSession::Write(const char* data, std::size_t size, std::size_t& written) {
  ERR_clear_error();
  const int result = SSL_write_ex(ssl_.get(), data, size, &written);
  return result == 1 ? Status::Done : statusOf(ssl_.get(), result);
}

bool TlsSession::HasBufferedInput() const { return !readBlocked_ && SSL_has_pending(ssl_.get()) == 1; }

void TlsSession::Shutdown() {
  // One attempt at the closure alert; a peer that cannot take it now gets none.
  if (handshakeDone_) SSL_shutdown(ssl_.get());
  ssl_.reset();
}

}  // namespace pellaquin
