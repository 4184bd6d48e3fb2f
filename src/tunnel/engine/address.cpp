/*
 * Builds the texts that error messages share: system errors go to Error::System, other categories
 * are worded here, and socket addresses get a "unix" or "tcp" prefix.
 */
#include "tunnel/engine/address.h"

#include <cctype>

#include "config/unix_address.h"

namespace pellaquin {

Error AsioError(std::string_view op, std::string_view object, const std::error_code& ec) {
  if (ec.category() == std::system_category()) return Error::System(op, object, ec.value());
  std::string reason = ec.message();
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message(op);
  if (!object.empty()) message += " " + std::string(object);
  return Error(message + ": " + reason, ec.value());
}

std::string SocketName(std::string_view addressText) {
  if (IsUnixAddress(addressText)) return "unix " + std::string(UnixPathOf(addressText));
  return "tcp " + std::string(addressText);
}

}  // namespace pellaquin
