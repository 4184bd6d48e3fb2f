/*
 * Composes error texts from their parts and answers whether a missing file was the cause.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pellaquin {

Error UnderHeading(std::string_view heading, const Error& err) {
  if (heading.ends_with('.')) heading.remove_suffix(1);
  // The errno is not carried over, so NotExist() is false on the result.
  return Error(std::string(heading) + ": " + err.Message());
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // tolower needs a value in unsigned char range, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::System(std::string_view op, std::string_view object, int errnum) {
  std::string message(op);
  if (!object.empty()) {
    message += ' ';
    message += object;
  }
  message += ": ";
  message += ErrnoText(errnum);
  return Error(std::move(message), errnum);
}

bool Error::NotExist() const { return present_ && code_ == ENOENT; }

}  // namespace pellaquin
