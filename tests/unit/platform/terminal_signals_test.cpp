#include "platform/terminal_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "../support/stdin_from.h"

namespace pellaquin {
namespace {

using testing_support::PipeWith;

volatile std::sig_atomic_t ownHandlerCalls = 0;
extern "C" void ownHandler(int) { ownHandlerCalls = ownHandlerCalls + 1; }

// Sets a signal's action for one test and puts the old one back afterwards.
class ScopedAction {
 public:
  ScopedAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction act {};
    act.sa_handler = handler;
    ::sigaction(signal_, &act, &old_);
  }
  ~ScopedAction() { ::sigaction(signal_, &old_, nullptr); }
  ScopedAction(const ScopedAction&) = delete;
  ScopedAction& operator=(const ScopedAction&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

void (*handlerOf(int signal))(int) {
  struct sigaction act {};
  ::sigaction(signal, nullptr, &act);
  return act.sa_handler;
}

bool blocked(int signal) {
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  return ::sigismember(&mask, signal) == 1;
}

TEST(TerminalSignals, ASignalEndsTheWaitAndIsOnlyRecorded) {
  ScopedAction own(SIGINT, ownHandler);
  ownHandlerCalls = 0;
  int empty[2];  // no input and no end: only the signal ends the wait
  ASSERT_EQ(::pipe(empty), 0);
  {
    TerminalSignals signals;
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_NE(handlerOf(SIGINT), ownHandler);
    // Raised while held back, it is let through by the wait alone.
    ::raise(SIGINT);
    EXPECT_EQ(signals.Caught(), 0);
    EXPECT_FALSE(signals.WaitReadable(empty[0], "pipe"));
    EXPECT_EQ(signals.Caught(), SIGINT);
  }
  EXPECT_EQ(handlerOf(SIGINT), ownHandler);
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_EQ(ownHandlerCalls, 0);
  ::close(empty[0]);
  ::close(empty[1]);
}

TEST(TerminalSignals, IgnoredSignalsStayIgnoredAndInputEndsTheWait) {
  ScopedAction ignored(SIGHUP, SIG_IGN);
  const int ready = PipeWith("x");
  {
    TerminalSignals signals;
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    ::raise(SIGHUP);
    EXPECT_FALSE(signals.WaitReadable(ready, "pipe"));
    EXPECT_EQ(signals.Caught(), 0);
  }
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  ::close(ready);
}

}  // namespace
}  // namespace pellaquin
