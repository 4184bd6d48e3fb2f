#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tls/peer_verify.h"
#include "tls/tls_facts.h"

namespace pellaquin {

// One TLS connection run straight on a non-blocking socket's descriptor:
// the library reads and writes the socket itself, with no copy through
// memory buffers. No call waits: each says whether it is done or what the
// socket must be ready for before it is tried again, so that the caller
// keeps the socket, its readiness and its waits.
class TlsSession {
 public:
  enum class Status {
    Done,       // the call did what it was asked
    WantRead,   // try again once the socket is readable
    WantWrite,  // try again once the socket is writable
    End,        // the peer finished sending
    Failed,     // the connection broke, or TLS data that does not decode
  };

  // Takes the library's connection object, made by a context of ours.
  explicit TlsSession(SSL* owned);
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&&) = delete;
  ~TlsSession();

  // The socket the session runs on.
  void Attach(int descriptor);

  // Has `call(arg)` called after each read of the socket that returned
  // less than the library asked for (read-ahead asks for more than a
  // record): the socket is drained, and a wait beats another read.
  struct ShortReadHook {
    void (*call)(void*) = nullptr;
    void* arg = nullptr;
  };
  void ReportShortReads(ShortReadHook hook);

  // One step of the handshake; Failed comes with the failure.
  struct HandshakeStep {
    Status status;
    std::optional<TlsFailure> failure;
  };
  HandshakeStep Handshake();

  // Reads what is there, at most `size` bytes, gathering the records the
  // library already holds. Done: `size` bytes read, `more` when more may
  // be there at once; `drained` when the library needed bytes the socket
  // did not have (with data read, the failure shows on the next read).
  struct ReadResult {
    Status status;
    std::size_t size = 0;
    bool more = false;
    bool drained = false;
  };
  ReadResult Read(char* data, std::size_t size);

  // Writes what it can of `size` bytes; Done with `written` set.
  Status Write(const char* data, std::size_t size, std::size_t& written);

  // Bytes the library has taken from the socket and not yet handed out
  // (read ahead with the handshake, or a second record in one read): they
  // never make the socket readable again, so read before waiting.
  bool HasBufferedInput() const;

  // Sends the closure alert when the handshake completed and the socket
  // takes it at once; the session is over, and nothing else may be called.
  void Shutdown();

  // What the completed handshake settled.
  TlsFacts Facts() const { return ReadTlsFacts(ssl_.get()); }
  CertificateFacts Certificates() const { return ReadCertificateFacts(ssl_.get()); }

 private:
  struct Free {
    void operator()(SSL* ssl) const;
  };
  void pointHookHere();

  std::unique_ptr<SSL, Free> ssl_;
  ShortReadHook hook_;  // the socket's read calls find it by its address
  bool handshakeDone_ = false;
  bool readBlocked_ = false;  // the library's last read needed bytes the socket did not have
};

}  // namespace pellaquin
