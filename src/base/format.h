#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// One argument of Format: a text or an integer. Texts are held by view, so an
// argument lives only as long as the call it is passed to.
class FmtArg {
 public:
  FmtArg(std::string_view text) : text_(text), isText_(true) {}
  FmtArg(const std::string& text) : text_(text), isText_(true) {}
  FmtArg(const char* text) : text_(text), isText_(true) {}
  FmtArg(const Error& err) : text_(err.Message()), isText_(true) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T value) : int_(static_cast<std::int64_t>(value)) {}

  bool IsText() const { return isText_; }
  std::string_view Text() const { return text_; }
  std::int64_t Int() const { return int_; }

 private:
  std::string_view text_;
  std::int64_t int_ = 0;
  bool isText_ = false;
};

using FmtArgs = std::initializer_list<FmtArg>;

// printf-style expansion with the verbs %s, %d, %v, %+v, %q, %c and %%.
// Mismatches are written into the text, never fatal: a verb of the wrong kind
// gives "%!d(string=x)", a missing argument "%!s(MISSING)", surplus arguments
// "%!(EXTRA string=x)".
std::string Format(std::string_view format, FmtArgs args = {});

// The text in double quotes, with control characters, quotes, backslashes
// and invalid UTF-8 escaped.
std::string Quote(std::string_view text);

// "host:port", with the host in brackets when it holds a ':' (IPv6). The
// host is used as configured: neither trimmed nor validated.
std::string HostPort(std::string_view host, std::int64_t port);

}  // namespace pellaquin
