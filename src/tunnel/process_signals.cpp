/*
 * Ends the process on SIGINT, SIGTERM or SIGQUIT and has the access log reopen its file on
 * SIGUSR1, through waits on the caller's io_context.
 */
#include "tunnel/process_signals.h"

#include <unistd.h>

#include <asio/signal_set.hpp>
#include <memory>

#include "base/status.h"
#include "platform/service_notify.h"

namespace pellaquin {

void EndOnSignals(asio::io_context& context) {
  auto signals = std::make_shared<asio::signal_set>(context, SIGINT, SIGTERM, SIGQUIT);
  // The handler's copy of the pointer keeps the signal set alive after this function returns.
  signals->async_wait([signals](const std::error_code&, int) {
    NotifyService("STOPPING=1");
    WriteStdout("\n");
    ::_exit(kExitOk);
  });
}

namespace {

void awaitReopen(std::shared_ptr<asio::signal_set> signals, AccessLog& log) {
  signals->async_wait([signals, &log](const std::error_code& ec, int) {
    if (ec) return;
    log.Reopen();
    // One wait covers one signal, so it is armed again.
    awaitReopen(signals, log);
  });
}

}  // namespace

void ReopenOnSignal(asio::io_context& context, AccessLog& log) {
  awaitReopen(std::make_shared<asio::signal_set>(context, SIGUSR1), log);
}

}  // namespace pellaquin
