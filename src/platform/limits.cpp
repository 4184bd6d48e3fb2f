/*
 * Sets limits, dumpability and signal handling for the calling process, each call independent of
 * the others.
 */
#include "platform/limits.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

namespace pellaquin {

void RaiseFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ProtectMemory() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Value-initialised, so the soft and the hard limit are both 0.
  const struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace pellaquin
