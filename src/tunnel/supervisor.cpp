#include "tunnel/supervisor.h"

#include <unistd.h>

#include <asio.hpp>

#include "base/format.h"
#include "base/status.h"
#include "config/records.h"

namespace pellaquin {

bool showPid = false;

void runDaemon() {
  if (showPid) {
    const char* format = monoOutput ? "\nPellaQuin PID: %d\n" : "\n\033[38;5;27;1mPellaQuin PID: \033[0m\033[38;5;13m%d\033[0m\n";
    WriteStdout(Format(format, {::getpid()}));
  }
  asio::io_context context;
  asio::signal_set signals(context, SIGINT, SIGTERM, SIGQUIT);
  signals.async_wait([](const std::error_code&, int) {
    WriteStdout("\n");
    ::_exit(kExitOk);
  });
  OutputError(false, 0, monoOutput, "Start successfully.");
  context.run();
  ::_exit(kExitOk);
}

}  // namespace pellaquin
