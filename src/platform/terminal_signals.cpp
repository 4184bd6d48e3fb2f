#include "platform/terminal_signals.h"

#include <poll.h>

#include <cerrno>
#include <csignal>

namespace pellaquin {
namespace {

volatile std::sig_atomic_t caughtSignal = 0;

// Only records the signal: everything else happens outside the handler.
extern "C" void recordSignal(int signal) { caughtSignal = signal; }

}  // namespace

TerminalSignals::TerminalSignals() {
  caughtSignal = 0;
  sigset_t held;
  ::sigemptyset(&held);
  for (int signal : kSignals) ::sigaddset(&held, signal);
  ::sigprocmask(SIG_BLOCK, &held, &oldMask_);

  struct sigaction record {};
  record.sa_handler = recordSignal;
  record.sa_mask = held;  // one recorded signal at a time
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &oldActions_[i]);
    if (oldActions_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &record, nullptr);
  }
}

TerminalSignals::~TerminalSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &oldActions_[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

Error TerminalSignals::WaitReadable(int fd, const char* name) {
  struct pollfd want {fd, POLLIN, 0};
  // The signals are let through only inside the wait, and atomically with
  // it, so that one arriving just before cannot be missed.
  while (caughtSignal == 0) {
    if (::ppoll(&want, 1, nullptr, &oldMask_) >= 0) return {};
    if (errno != EINTR) return Error::System("poll", name, errno);
  }
  return {};
}

int TerminalSignals::Caught() const { return caughtSignal; }

}  // namespace pellaquin
