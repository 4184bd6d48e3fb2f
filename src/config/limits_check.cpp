/*
 * Checks a listening side's limits and file names one after another and returns the first error
 * found.
 */
#include "config/limits_check.h"

#include "base/text.h"
#include "config/setting_error.h"

namespace pellaquin {
namespace {

// A setting that names a file: when set, a text that is not blank.
Error checkFileName(std::string_view key, const TextSetting& setting, std::string_view wanted) {
  // Text of the wrong type has no Value, so "ticket-keys": 5 is refused just as a blank name is.
  if (!setting.IsSet() || (setting.Value && !TrimSpace(*setting.Value).empty())) return {};
  return InvalidSetting(key, GivenText(setting), wanted);
}

}  // namespace

Error CheckListenLimits(const TCPListen& listen) {
  if (Error err = CheckNotNegative("handshake-timeout", listen.HandshakeTimeout)) return err;
  if (Error err = CheckNotNegative("idle-timeout", listen.IdleTimeout)) return err;
  if (Error err = CheckNotNegative("max-connections", listen.MaxConnections)) return err;
  if (Error err = checkFileName("ticket-keys", listen.TicketKeys, "a file name")) return err;
  return checkFileName("ocsp", listen.Ocsp, "\"auto\" or a file name");
}

// Trimmed like the check above, so " auto " counts too, but case matters: "Auto" gives false.
bool FetchesOcsp(const TCPListen& listen) { return listen.Ocsp.Value && TrimSpace(*listen.Ocsp.Value) == "auto"; }

}  // namespace pellaquin
