#include "config/limits_check.h"

#include "base/text.h"
#include "config/setting_error.h"

namespace pellaquin {

Error CheckListenLimits(const TCPListen& listen) {
  if (Error err = CheckNotNegative("handshake-timeout", listen.HandshakeTimeout)) return err;
  if (Error err = CheckNotNegative("idle-timeout", listen.IdleTimeout)) return err;
  if (Error err = CheckNotNegative("max-connections", listen.MaxConnections)) return err;
  const TextSetting& keys = listen.TicketKeys;
  if (keys.IsSet() && (!keys.Value || TrimSpace(*keys.Value).empty())) {
    return InvalidSetting("ticket-keys", GivenText(keys), "a file name");
  }
  return {};
}

}  // namespace pellaquin
