#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellaquin {

// An operation's failure: a message without a final full stop and, for
// system errors, the errno, so callers can test the cause by code.
// A default-constructed Error means "no error".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0)
      : message_(std::move(message)), code_(code), present_(true) {}

  // "op object: reason", the reason being strerror(errnum) starting in lower case.
  static Error System(std::string_view op, std::string_view object, int errnum);

  explicit operator bool() const { return present_; }
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }
  bool NotExist() const;

 private:
  std::string message_;
  int code_ = 0;
  bool present_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A status message's heading and the error under it as one error, for a
// report that carries both on its Error line: "HEADING: ERROR", the
// heading's final full stop dropped.
Error UnderHeading(std::string_view heading, const Error& err);

// strerror(errnum) with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace pellaquin
