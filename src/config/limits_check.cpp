#include "config/limits_check.h"

#include "config/setting_error.h"

namespace pellaquin {
Error CheckListenLimits(const TCPListen& listen) {
  if (Error err = CheckNotNegative("handshake-timeout", listen.HandshakeTimeout)) return err;
  if (Error err = CheckNotNegative("idle-timeout", listen.IdleTimeout)) return err;
  return CheckNotNegative("max-connections", listen.MaxConnections);
}

}  // namespace pellaquin
