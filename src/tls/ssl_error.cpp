/*
 * Joins a caller's text with a reason from OpenSSL's error queue, reading the code before the
 * queue is cleared and the code lost.
 */
#include "tls/ssl_error.h"

#include <openssl/err.h>

#include <string>

namespace pellaquin {

Error SslError(std::string_view what) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  std::string message(what);
  if (code == 0) return Error(std::move(message));
  if (const char* reason = ERR_reason_error_string(code)) {
    message += ": ";
    message += reason;
  } else {
    // The bounded variant cuts its text to the buffer and terminates it.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  return Error(std::move(message));
}

}  // namespace pellaquin
