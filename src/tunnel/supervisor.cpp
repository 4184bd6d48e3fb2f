/*
 * Runs the configured tunnels on the engine's io_contexts. runDaemon spawns one initTunnel task
 * per tunnel, which builds the TLS contexts, opens the listener and then stays in acceptLoop. Each
 * accepted connection gets its own handleConn task, which dials the backend and hands both streams
 * to the relay. Connections of a tunnel share one TunnelShared, while activeTunnels links the
 * tunnels' starts, so that the last failure is noticed.
 */
#include "tunnel/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/status.h"
#include "config/records.h"
#include "tunnel/address.h"
#include "tunnel/dialer.h"
#include "tunnel/engine.h"
#include "tunnel/listener.h"
#include "tunnel/memory_return.h"
#include "tunnel/relay.h"
#include "tunnel/socket_options.h"
#include "tunnel/task_report.h"
#include "tls/client_context.h"
#include "tls/server_context.h"
#include "tunnel/no_throw.h"

namespace pellaquin {

bool showPid = false;

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Tunnels that have not failed to start. It is set to the full number before any start task is
// spawned, and tunnelFailed takes one off.
std::atomic<std::int64_t> activeTunnels{0};

// What every connection of a tunnel shares, read-only once the tunnel runs.
struct TunnelShared {
  Tunnel tunnel;
  std::string name;
  // Null without listener certificates; clientStream then makes a plain stream.
  std::unique_ptr<ServerTls> server;  // a TLS listener
  std::unique_ptr<ClientTls> client;  // TLS towards the backend
};

// The accepted connection as the relay sees it: TLS when the listener has
// certificates, with the handshake left to the relay's first read or write.
Result<Stream> clientStream(tcp::socket socket, const TunnelShared& shared) {
  if (!shared.server) return Stream(std::move(socket));
  SSL* ssl = SSL_new(shared.server->Context.get());
  if (!ssl) return Fail(Error("tls: out of memory"));
  // Puts the session in the server role, which OpenSSL must know before a read or write can run
  // the handshake by itself.
  SSL_set_accept_state(ssl);
  return Stream(std::move(socket), ssl);
}

// Both parameters are taken by value: they live in the coroutine's frame, so the tunnel's settings
// stay valid across the dial.
asio::awaitable<void> handleConn(tcp::socket socket, std::shared_ptr<const TunnelShared> shared) {
  TuneAccepted(socket);
  auto client = clientStream(std::move(socket), *shared);
  if (!client) co_return;
  auto backend = co_await Dial(shared->tunnel.Connect, shared->client.get());
  if (!backend) {
    CheckError(backend.error(), false, -1, monoOutput, "Failed to dial to backend server: %s.", {shared->name});
    client->Close();
    co_return;
  }
  pipeAndClose(std::move(*client), std::move(*backend));
}

// Failed accepts (descriptors run out, for example) are retried after a
// pause that grows while they keep failing, so a full table does not spin
// the processor or flood standard error.
class AcceptBackoff {
 public:
  asio::awaitable<void> Pause() {
    // Successive failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time.
    delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    co_await timer.async_wait(kNoThrow);
  }
  void Reset() { delay_ = 0ms; }

 private:
  std::chrono::milliseconds delay_{0};
};

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const TunnelShared> shared, Engine& engine) {
  const std::string text = HostPort(shared->tunnel.Listen.Addr, shared->tunnel.Listen.Port);
  AcceptBackoff backoff;
  for (;;) {
    // Chosen before the accept because the new socket is bound to this context; handleConn is
    // spawned on the same one, since a stream lives on one io_context.
    asio::io_context& context = engine.Next();
    auto [ec, client] = co_await acceptor.async_accept(context, kNoThrow);
    if (ec) {
      CheckError(AsioError("accept tcp " + text + ": accept", "", ec), false, -1, monoOutput,
                 "Failed to build connect from client: %s.", {shared->name});
      co_await backoff.Pause();
      continue;
    }
    backoff.Reset();
    NoteConnectionActivity();
    asio::co_spawn(context, handleConn(std::move(client), shared), ReportEscaped);
  }
}

void tunnelFailed(const std::string& name, const Error& err) {
  CheckError(err, false, -1, monoOutput, "Failed to start tunnel: %s.", {name});
  // fetch_sub returns the count before the subtraction, so 1 marks the last tunnel left: of three
  // failing tunnels, just the third gets here, even when they fail on different threads.
  if (activeTunnels.fetch_sub(1) == 1) OutputError(true, kExitSystem, monoOutput, "No tunnels were activated.");
}

asio::awaitable<void> initTunnel(Tunnel tunnel, Engine& engine) {
  auto shared = std::make_shared<TunnelShared>();
  shared->name = tunnel.Name();
  if (tunnel.Connect.ConnectTLS) {
    auto client = ClientTls::Build(tunnel);
    // Unlike a listener-side error, this does not go through tunnelFailed and leaves the count
    // alone. The next line dereferences the result, so it relies on Abort not returning.
    if (!client) Abort(kExitBadContent, client.error(), "Tunnel %s connect settings is invalid.", {shared->name});
    shared->client = std::move(*client);
  }
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto server = BuildServerTls(tunnel);
    if (!server) {
      tunnelFailed(shared->name, server.error());
      co_return;
    }
    shared->server = std::move(*server);
  }
  // The cast holds because this task is spawned on an io_context; the listener is opened on that
  // same one.
  auto& context = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto acceptor = OpenListener(context, tunnel.Listen);
  if (!acceptor) {
    tunnelFailed(shared->name, acceptor.error());
    co_return;
  }
  // Moved last, as the steps above still read the tunnel; from here on it is reached through a
  // pointer to const.
  shared->tunnel = std::move(tunnel);
  co_await acceptLoop(std::move(*acceptor), std::move(shared), engine);
}

void printPid() {
  const char* format =
      monoOutput ? "\nPellaQuin PID: %d\n" : "\n\033[38;5;27;1mPellaQuin PID: \033[0m\033[38;5;13m%d\033[0m\n";
  WriteStdout(Format(format, {::getpid()}));
}

}  // namespace

void runDaemon() {
  if (showPid) printPid();
  Engine engine(Engine::UsableProcessors());

  asio::signal_set signals(engine.Next(), SIGINT, SIGTERM, SIGQUIT);
  // _exit skips destructors and exit handlers, so open connections are not closed one by one.
  signals.async_wait([](const std::error_code&, int) {
    WriteStdout("\n");
    ::_exit(kExitOk);
  });

  // Without configured tunnels the list is empty: no task starts and tunnelFailed is never called.
  const std::vector<Tunnel> tunnels = globalConfig.Tunnels.value_or(std::vector<Tunnel>{});
  activeTunnels = static_cast<std::int64_t>(tunnels.size());
  for (const Tunnel& tunnel : tunnels) {
    // The tunnel is copied into the task's frame, but the engine is passed by reference and has to
    // outlive the tasks.
    asio::co_spawn(engine.Next(), initTunnel(tunnel, engine), ReportEscaped);
  }
  StartMemoryReturn(engine.Next());
  OutputError(false, 0, monoOutput, "Start successfully.");
  engine.Run();
}

}  // namespace pellaquin
