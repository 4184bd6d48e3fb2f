#pragma once

#include <signal.h>

#include <array>

#include "base/error.h"

namespace pellaquin {

// Holds back the signals that end or stop a process at a terminal
// (SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP) while the terminal is in a
// mode that must be undone first. While an object lives, those signals are
// blocked except during WaitReadable, where one that arrives is only
// recorded; signals ignored at the start stay ignored. The destructor puts
// back the actions and the mask it found; the owner then raises a recorded
// signal again, once the terminal is restored, so that it takes the effect
// it would have had. Child processes started meanwhile inherit the mask, so they
// finish their work undisturbed. One object at a time.
class TerminalSignals {
 public:
  TerminalSignals();
  ~TerminalSignals();
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;

  // Waits until the descriptor has input, an end or an error to report, or
  // until one of the signals arrives. Errors read "poll NAME: reason".
  Error WaitReadable(int fd, const char* name);

  // The signal recorded, or 0.
  int Caught() const;

 private:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};

  sigset_t oldMask_;
  std::array<struct sigaction, kSignals.size()> oldActions_;
};

}  // namespace pellaquin
