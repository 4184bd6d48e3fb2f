#include "tunnel/control/process_signals.h"

#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "base/status.h"
#include "platform/service_notify.h"
#include "tunnel/control/file_watch.h"

namespace pellaquin {
namespace {

using Clock = std::chrono::steady_clock;

// How often a drain looks whether every connection has ended, and how long
// it then waits for their access log lines to be written.
constexpr std::chrono::milliseconds kDrainLook{50};
constexpr std::chrono::milliseconds kLogFlush{1000};

// Runs `act` with each signal of the set as it comes, for as long as the
// set lives (`act` may keep it alive).
template <typename Act>
void onEachSignal(asio::signal_set& signals, Act act) {
  signals.async_wait([&signals, act](const std::error_code& ec, int signal) {
    if (ec) return;
    act(signal);
    onEachSignal(signals, act);
  });
}

class ProcessControl : public std::enable_shared_from_this<ProcessControl> {
 public:
  ProcessControl(asio::io_context& context, Reloader& reloader, TunnelSet& tunnels, const ConnectionCensus& census,
                 AccessLog* log)
      : signals_(context, SIGINT, SIGTERM, SIGQUIT),
        reloads_(context, SIGHUP),
        reopens_(context, SIGUSR1),
        watch_(context, [this] { reload(); }),
        timer_(context),
        reloader_(reloader),
        tunnels_(tunnels),
        census_(census),
        log_(log) {}

  void Start() {
    watch_.Watch(reloader_.WatchedFiles());
    onEachSignal(signals_, [self = shared_from_this()](int signal) { self->stop(signal); });
    onEachSignal(reloads_, [self = shared_from_this()](int) { self->reload(); });
    onEachSignal(reopens_, [self = shared_from_this()](int) {
      if (self->log_) self->log_->Reopen();
    });
  }

 private:
  void stop(int signal) {
    const auto drainTimeout = reloader_.DrainTimeout();
    if (signal != SIGTERM || !drainTimeout || draining_) end();
    drain(std::chrono::seconds(*drainTimeout));
  }

  void reload() {
    if (draining_) return;  // the listeners are closed for good
    NotifyService("RELOADING=1");
    reloader_.Reload();
    watch_.Watch(reloader_.WatchedFiles());
    NotifyService("READY=1");
  }

  void drain(std::chrono::seconds timeout) {
    NotifyService("STOPPING=1");
    draining_ = true;
    watch_.Watch({});
    tunnels_.StopAccepting();
    awaitDrained(Clock::now() + timeout);
  }

  // Once no connection is open, one more look lets the engine threads hand
  // the last access log lines to the writer, which then gets its time.
  void awaitDrained(Clock::time_point deadline, bool settling = false) {
    const bool over = Clock::now() >= deadline;
    if (settling || over) {
      if (log_) log_->Flush(kLogFlush);
      end();
    }
    const bool none = census_.Open() == 0;
    timer_.expires_after(kDrainLook);
    timer_.async_wait([self = shared_from_this(), deadline, none](const std::error_code& ec) {
      if (!ec) self->awaitDrained(deadline, none);
    });
  }

  [[noreturn]] void end() {
    if (!draining_) NotifyService("STOPPING=1");
    reloader_.WipeKept();
    tunnels_.RemoveSocketFiles();
    WriteStdout("\n");
    ::_exit(kExitOk);
  }

  asio::signal_set signals_;
  asio::signal_set reloads_;
  asio::signal_set reopens_;
  FileWatch watch_;
  asio::steady_timer timer_;
  Reloader& reloader_;
  TunnelSet& tunnels_;
  const ConnectionCensus& census_;
  AccessLog* const log_;
  bool draining_ = false;
};

}  // namespace

void ControlBySignals(asio::io_context& context, Reloader& reloader, TunnelSet& tunnels,
                      const ConnectionCensus& census, AccessLog* log) {
  std::make_shared<ProcessControl>(context, reloader, tunnels, census, log)->Start();
}

}  // namespace pellaquin
