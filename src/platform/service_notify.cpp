#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace pellaquin {

void NotifyService(std::string_view state) {
  // The environment is kept: a reload notifies again later.
  ::sd_notify(0, std::string(state).c_str());
}

}  // namespace pellaquin
