/*
 * Puts a host and port into one text, and turns an Asio error code into an Error that names the
 * operation.
 */
#include "tunnel/address.h"

#include <cctype>

namespace pellaquin {

std::string HostPort(std::string_view host, std::int64_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]";
  } else {
    text = host;
  }
  return text + ":" + std::to_string(port);
}

Error AsioError(std::string_view op, std::string_view object, const std::error_code& ec) {
  // Only system codes go by number; codes of other categories, such as the resolver's, take their
  // text from their own category.
  if (ec.category() == std::system_category()) return Error::System(op, object, ec.value());
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message(op);
  if (!object.empty()) message += " " + std::string(object);
  return Error(message + ": " + reason, ec.value());
}

}  // namespace pellaquin
